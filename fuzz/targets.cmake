# The fuzz targets, each the source <name>.cpp in fuzz/, and the libraries
# each links. Shared by fuzz/CMakeLists.txt (libFuzzer executables) and
# tests/fuzz (the replay of the corpora and regressions in the test suite).
set(KESTRO_FUZZ_TARGETS
  api_json config_yaml grant_cookie tls_hello yamux_frame yamux_session
  h1_parse h1_server h2_server pem stats tls_records upstream_answer)
set(KESTRO_FUZZ_DEPS_api_json kestro_api)
set(KESTRO_FUZZ_DEPS_config_yaml kestro_config)
set(KESTRO_FUZZ_DEPS_grant_cookie kestro_grant)
set(KESTRO_FUZZ_DEPS_tls_hello kestro_tls)
set(KESTRO_FUZZ_DEPS_tls_records kestro_tls)
set(KESTRO_FUZZ_DEPS_yamux_frame kestro_yamux)
set(KESTRO_FUZZ_DEPS_yamux_session kestro_yamux)
set(KESTRO_FUZZ_DEPS_h1_parse kestro_http)
set(KESTRO_FUZZ_DEPS_h1_server kestro_http)
set(KESTRO_FUZZ_DEPS_h2_server kestro_http)
set(KESTRO_FUZZ_DEPS_pem kestro_crypto)
set(KESTRO_FUZZ_DEPS_stats kestro_stats)
set(KESTRO_FUZZ_DEPS_upstream_answer kestro_http)
