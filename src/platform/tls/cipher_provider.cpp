#include "platform/tls/cipher_provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace kestro::tls {

bool AeadImpl::complete() const {
  return cipher && names && keylen && ivlen && newctx && freectx && dupctx && einit && dinit && update && final &&
         cipher_fn && get_params && get_ctx_params && set_ctx_params && gettable_params && gettable_ctx_params &&
         settable_ctx_params;
}

namespace {

constexpr std::array<const char*, 3> kNames = {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"};

// Whether `name` is one of the colon-separated `names` (case-insensitive,
// as providers match names).
bool NamedIn(const char* names, std::string_view name) {
  std::string_view all(names);
  while (!all.empty()) {
    size_t colon = all.find(':');
    std::string_view one = all.substr(0, colon);
    if (one.size() == name.size() && OPENSSL_strncasecmp(one.data(), name.data(), one.size()) == 0) return true;
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return false;
}

void Take(AeadImpl& a, const OSSL_DISPATCH* f) {
  for (; f->function_id != 0; ++f) {
    switch (f->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
        a.newctx = OSSL_FUNC_cipher_newctx(f);
        break;
      case OSSL_FUNC_CIPHER_FREECTX:
        a.freectx = OSSL_FUNC_cipher_freectx(f);
        break;
      case OSSL_FUNC_CIPHER_DUPCTX:
        a.dupctx = OSSL_FUNC_cipher_dupctx(f);
        break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        a.einit = OSSL_FUNC_cipher_encrypt_init(f);
        break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT:
        a.dinit = OSSL_FUNC_cipher_decrypt_init(f);
        break;
      case OSSL_FUNC_CIPHER_UPDATE:
        a.update = OSSL_FUNC_cipher_update(f);
        break;
      case OSSL_FUNC_CIPHER_FINAL:
        a.final = OSSL_FUNC_cipher_final(f);
        break;
      case OSSL_FUNC_CIPHER_CIPHER:
        a.cipher_fn = OSSL_FUNC_cipher_cipher(f);
        break;
      case OSSL_FUNC_CIPHER_GET_PARAMS:
        a.get_params = OSSL_FUNC_cipher_get_params(f);
        break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
        a.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(f);
        break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
        a.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(f);
        break;
      case OSSL_FUNC_CIPHER_GETTABLE_PARAMS:
        a.gettable_params = OSSL_FUNC_cipher_gettable_params(f);
        break;
      case OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS:
        a.gettable_ctx_params = OSSL_FUNC_cipher_gettable_ctx_params(f);
        break;
      case OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS:
        a.settable_ctx_params = OSSL_FUNC_cipher_settable_ctx_params(f);
        break;
      default:
        break;
    }
  }
}

// The implementation EVP would fetch, other than this process's own.
AeadImpl Find(const char* name) {
  AeadImpl a;
  static const std::string not_ours = std::string("provider!=") + kRecordProviderName;
  a.cipher = EVP_CIPHER_fetch(nullptr, name, not_ours.c_str());
  if (!a.cipher) return a;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(a.cipher);
  if (!prov) return a;
  int no_store = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_store);
  for (const OSSL_ALGORITHM* alg = algs; alg && alg->algorithm_names; ++alg) {
    if (!NamedIn(alg->algorithm_names, name)) continue;
    Take(a, alg->implementation);
    a.names = alg->algorithm_names;
    break;
  }
  // The lists of the built-in providers are static; one that wants its
  // list back is not used (its names would go with it).
  if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  if (no_store) a.names = nullptr;
  a.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  int keylen = EVP_CIPHER_get_key_length(a.cipher);
  int ivlen = EVP_CIPHER_get_iv_length(a.cipher);
  a.keylen = keylen > 0 ? static_cast<size_t>(keylen) : 0;
  a.ivlen = ivlen > 0 ? static_cast<size_t>(ivlen) : 0;
  return a;
}

const std::array<AeadImpl, 3>& Impls() {
  static const std::array<AeadImpl, 3> impls{Find(kNames[0]), Find(kNames[1]), Find(kNames[2])};
  return impls;
}

// The provider's contexts. Each wraps a context of the real implementation
// that is made when it is first needed: until then the context only holds
// what it was told (which way, the key), and answers the questions TLS
// asks of it from that. A TLS connection whose stream seals its records
// never uses OpenSSL's write context, and so never makes its key schedule
// and tables (about 0.8 KiB a connection).
struct Ctx {
  void* inner = nullptr;
  int enc = -1;  // 1 encrypting, 0 decrypting, -1 not initialised yet
  bool has_key = false;
  // A nonce length other than the cipher's was set: the implementation
  // answers for its nonce length from then on.
  bool odd_ivlen = false;
  unsigned char key[32];
};

// Whether `params` is nothing or only sets the nonce length to `ivlen`.
bool OnlyKeepsIvLength(const OSSL_PARAM params[], size_t ivlen) {
  if (!params || !params[0].key) return true;
  if (params[1].key || std::strcmp(params[0].key, OSSL_CIPHER_PARAM_AEAD_IVLEN) != 0) return false;
  size_t v = 0;
  return OSSL_PARAM_get_size_t(&params[0], &v) == 1 && v == ivlen;
}

// Whether `params` sets a nonce length other than `ivlen`.
bool SetsOtherIvLength(const OSSL_PARAM params[], size_t ivlen) {
  if (!params) return false;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_IVLEN);
  if (!p) return false;
  size_t v = 0;
  return !OSSL_PARAM_get_size_t(p, &v) || v != ivlen;
}

template <int A>
const AeadImpl& In() {
  return Impls()[A];
}

// The real context, made (and told what `c` was told) on first need.
template <int A>
void* Inner(Ctx* c) {
  if (c->inner) return c->inner;
  const AeadImpl& in = In<A>();
  void* inner = in.newctx(in.provctx);
  if (!inner) return nullptr;
  if (c->enc >= 0) {
    const unsigned char* key = c->has_key ? c->key : nullptr;
    size_t keylen = c->has_key ? in.keylen : 0;
    if ((c->enc ? in.einit : in.dinit)(inner, key, keylen, nullptr, 0, nullptr) != 1) {
      in.freectx(inner);
      return nullptr;
    }
  }
  c->inner = inner;
  // The real context has the key now.
  OPENSSL_cleanse(c->key, sizeof c->key);
  c->has_key = false;
  return inner;
}

template <int A>
void* NewCtx(void*) {
  return new (std::nothrow) Ctx();
}

template <int A>
void FreeCtx(void* vctx) {
  Ctx* c = static_cast<Ctx*>(vctx);
  if (!c) return;
  if (c->inner) In<A>().freectx(c->inner);
  OPENSSL_cleanse(c->key, sizeof c->key);
  delete c;
}

template <int A>
void* DupCtx(void* vctx) {
  const Ctx* c = static_cast<const Ctx*>(vctx);
  Ctx* dup = new (std::nothrow) Ctx(*c);
  if (!dup) return nullptr;
  if (c->inner && !(dup->inner = In<A>().dupctx(c->inner))) {
    OPENSSL_cleanse(dup->key, sizeof dup->key);
    delete dup;
    return nullptr;
  }
  return dup;
}

template <int A>
int Init(void* vctx, int enc, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
         const OSSL_PARAM params[]) {
  Ctx* c = static_cast<Ctx*>(vctx);
  const AeadImpl& in = In<A>();
  if ((iv && ivlen != in.ivlen) || SetsOtherIvLength(params, in.ivlen)) c->odd_ivlen = true;
  if (!c->inner && !iv && (!key || keylen == in.keylen) && OnlyKeepsIvLength(params, in.ivlen)) {
    // Told, not done: kept for when the context is first used.
    c->enc = enc;
    if (key) {
      std::memcpy(c->key, key, keylen);
      c->has_key = true;
    }
    return 1;
  }
  void* inner = Inner<A>(c);
  if (!inner) return 0;
  c->enc = enc;
  return (enc ? in.einit : in.dinit)(inner, key, keylen, iv, ivlen, params);
}

template <int A>
int EncryptInit(void* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                const OSSL_PARAM params[]) {
  return Init<A>(ctx, 1, key, keylen, iv, ivlen, params);
}

template <int A>
int DecryptInit(void* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                const OSSL_PARAM params[]) {
  return Init<A>(ctx, 0, key, keylen, iv, ivlen, params);
}

template <int A>
int Update(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in, size_t inl) {
  void* inner = Inner<A>(static_cast<Ctx*>(vctx));
  return inner ? In<A>().update(inner, out, outl, outsize, in, inl) : 0;
}

template <int A>
int Final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
  void* inner = Inner<A>(static_cast<Ctx*>(vctx));
  return inner ? In<A>().final(inner, out, outl, outsize) : 0;
}

template <int A>
int Cipher(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in, size_t inl) {
  void* inner = Inner<A>(static_cast<Ctx*>(vctx));
  return inner ? In<A>().cipher_fn(inner, out, outl, outsize, in, inl) : 0;
}

template <int A>
int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
  Ctx* c = static_cast<Ctx*>(vctx);
  const AeadImpl& in = In<A>();
  // The nonce and key lengths, asked on every initialisation.
  if (params && params[0].key && !params[1].key) {
    if (std::strcmp(params[0].key, OSSL_CIPHER_PARAM_IVLEN) == 0 && !c->odd_ivlen)
      return OSSL_PARAM_set_size_t(&params[0], in.ivlen);
    if (std::strcmp(params[0].key, OSSL_CIPHER_PARAM_KEYLEN) == 0) return OSSL_PARAM_set_size_t(&params[0], in.keylen);
  }
  void* inner = Inner<A>(c);
  return inner ? in.get_ctx_params(inner, params) : 0;
}

template <int A>
int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  Ctx* c = static_cast<Ctx*>(vctx);
  const AeadImpl& in = In<A>();
  if (!c->inner && OnlyKeepsIvLength(params, in.ivlen)) return 1;
  if (SetsOtherIvLength(params, in.ivlen)) c->odd_ivlen = true;
  void* inner = Inner<A>(c);
  return inner ? in.set_ctx_params(inner, params) : 0;
}

template <int A>
const OSSL_PARAM* GettableParams(void*) {
  return In<A>().gettable_params(In<A>().provctx);
}

template <int A>
const OSSL_PARAM* GettableCtxParams(void* vctx, void*) {
  Ctx* c = static_cast<Ctx*>(vctx);
  return In<A>().gettable_ctx_params(c ? c->inner : nullptr, In<A>().provctx);
}

template <int A>
const OSSL_PARAM* SettableCtxParams(void* vctx, void*) {
  Ctx* c = static_cast<Ctx*>(vctx);
  return In<A>().settable_ctx_params(c ? c->inner : nullptr, In<A>().provctx);
}

using Fn = void (*)();

template <int A>
const OSSL_DISPATCH* Dispatch() {
  const AeadImpl& in = In<A>();
  static const OSSL_DISPATCH table[] = {
      {OSSL_FUNC_CIPHER_NEWCTX, reinterpret_cast<Fn>(&NewCtx<A>)},
      {OSSL_FUNC_CIPHER_FREECTX, reinterpret_cast<Fn>(&FreeCtx<A>)},
      {OSSL_FUNC_CIPHER_DUPCTX, reinterpret_cast<Fn>(&DupCtx<A>)},
      {OSSL_FUNC_CIPHER_ENCRYPT_INIT, reinterpret_cast<Fn>(&EncryptInit<A>)},
      {OSSL_FUNC_CIPHER_DECRYPT_INIT, reinterpret_cast<Fn>(&DecryptInit<A>)},
      {OSSL_FUNC_CIPHER_UPDATE, reinterpret_cast<Fn>(&Update<A>)},
      {OSSL_FUNC_CIPHER_FINAL, reinterpret_cast<Fn>(&Final<A>)},
      {OSSL_FUNC_CIPHER_CIPHER, reinterpret_cast<Fn>(&Cipher<A>)},
      {OSSL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<Fn>(in.get_params)},
      {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, reinterpret_cast<Fn>(&GetCtxParams<A>)},
      {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, reinterpret_cast<Fn>(&SetCtxParams<A>)},
      {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, reinterpret_cast<Fn>(&GettableParams<A>)},
      {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(&GettableCtxParams<A>)},
      {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(&SettableCtxParams<A>)},
      {0, nullptr}};
  return table;
}

// TLS 1.3's key derivation, as the provider that serves it implements it:
// forwarded call by call, and the client application traffic secret with
// the key and nonce expanded from it copied out where the handshake's
// stream asked for them (tl_client_traffic_keys). OpenSSL derives
// every TLS 1.3 secret through it, with the label among the derivation's
// parameters.
struct KdfImpl {
  EVP_KDF* kdf = nullptr;  // keeps the provider loaded
  void* provctx = nullptr;
  const char* names = nullptr;
  OSSL_FUNC_kdf_newctx_fn* newctx = nullptr;
  OSSL_FUNC_kdf_dupctx_fn* dupctx = nullptr;
  OSSL_FUNC_kdf_freectx_fn* freectx = nullptr;
  OSSL_FUNC_kdf_reset_fn* reset = nullptr;
  OSSL_FUNC_kdf_derive_fn* derive = nullptr;
  OSSL_FUNC_kdf_gettable_params_fn* gettable_params = nullptr;
  OSSL_FUNC_kdf_gettable_ctx_params_fn* gettable_ctx_params = nullptr;
  OSSL_FUNC_kdf_settable_ctx_params_fn* settable_ctx_params = nullptr;
  OSSL_FUNC_kdf_get_params_fn* get_params = nullptr;
  OSSL_FUNC_kdf_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_kdf_set_ctx_params_fn* set_ctx_params = nullptr;
  // What OpenSSL needs of it; the others are offered when there.
  bool complete() const { return kdf && names && newctx && freectx && derive; }
};

const KdfImpl& Tls13Kdf() {
  static const KdfImpl impl = [] {
    KdfImpl k;
    static const std::string not_ours = std::string("provider!=") + kRecordProviderName;
    k.kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_3_KDF, not_ours.c_str());
    const OSSL_PROVIDER* prov = k.kdf ? EVP_KDF_get0_provider(k.kdf) : nullptr;
    if (!prov) return k;
    int no_store = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_KDF, &no_store);
    for (const OSSL_ALGORITHM* alg = algs; alg && alg->algorithm_names; ++alg) {
      if (!NamedIn(alg->algorithm_names, OSSL_KDF_NAME_TLS1_3_KDF)) continue;
      for (const OSSL_DISPATCH* f = alg->implementation; f->function_id != 0; ++f) {
        switch (f->function_id) {
          case OSSL_FUNC_KDF_NEWCTX: k.newctx = OSSL_FUNC_kdf_newctx(f); break;
          case OSSL_FUNC_KDF_DUPCTX: k.dupctx = OSSL_FUNC_kdf_dupctx(f); break;
          case OSSL_FUNC_KDF_FREECTX: k.freectx = OSSL_FUNC_kdf_freectx(f); break;
          case OSSL_FUNC_KDF_RESET: k.reset = OSSL_FUNC_kdf_reset(f); break;
          case OSSL_FUNC_KDF_DERIVE: k.derive = OSSL_FUNC_kdf_derive(f); break;
          case OSSL_FUNC_KDF_GETTABLE_PARAMS: k.gettable_params = OSSL_FUNC_kdf_gettable_params(f); break;
          case OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS: k.gettable_ctx_params = OSSL_FUNC_kdf_gettable_ctx_params(f); break;
          case OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS: k.settable_ctx_params = OSSL_FUNC_kdf_settable_ctx_params(f); break;
          case OSSL_FUNC_KDF_GET_PARAMS: k.get_params = OSSL_FUNC_kdf_get_params(f); break;
          case OSSL_FUNC_KDF_GET_CTX_PARAMS: k.get_ctx_params = OSSL_FUNC_kdf_get_ctx_params(f); break;
          case OSSL_FUNC_KDF_SET_CTX_PARAMS: k.set_ctx_params = OSSL_FUNC_kdf_set_ctx_params(f); break;
          default: break;
        }
      }
      k.names = alg->algorithm_names;
      break;
    }
    if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_KDF, algs);
    if (no_store) k.names = nullptr;
    k.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    return k;
  }();
  return impl;
}

void* KdfNew(void*) { return Tls13Kdf().newctx(Tls13Kdf().provctx); }
const OSSL_PARAM* KdfGettable(void*) { return Tls13Kdf().gettable_params(Tls13Kdf().provctx); }
const OSSL_PARAM* KdfGettableCtx(void* ctx, void*) { return Tls13Kdf().gettable_ctx_params(ctx, Tls13Kdf().provctx); }
const OSSL_PARAM* KdfSettableCtx(void* ctx, void*) { return Tls13Kdf().settable_ctx_params(ctx, Tls13Kdf().provctx); }

// The value of the octet-string parameter `name` (a short scan: the lists
// are a handful of entries).
bool OctetParam(const OSSL_PARAM* p, std::string_view name, std::string_view& v) {
  for (; p->key; ++p) {
    if (p->key[0] == name[0] && name == p->key) {
      if (p->data_type != OSSL_PARAM_OCTET_STRING) return false;
      v = std::string_view(static_cast<const char*>(p->data), p->data_size);
      return true;
    }
  }
  return false;
}

int KdfDerive(void* ctx, unsigned char* out, size_t len, const OSSL_PARAM params[]) {
  int r = Tls13Kdf().derive(ctx, out, len, params);
  TrafficKeys* sink = tl_client_traffic_keys;
  if (r != 1 || !sink || !params) return r;
  std::string_view label;
  if (!OctetParam(params, OSSL_KDF_PARAM_LABEL, label)) return r;
  // The client application traffic secret, then the key and nonce
  // expanded from it.
  if (label == "c ap traffic") {
    if (len > sizeof sink->secret) return r;
    std::memcpy(sink->secret, out, len);
    sink->secret_len = static_cast<uint8_t>(len);
    sink->key_len = sink->iv_len = 0;
    return r;
  }
  const bool key = label == "key";
  if (!sink->secret_len || !(key || label == "iv")) return r;
  std::string_view from;
  if (!OctetParam(params, OSSL_KDF_PARAM_KEY, from) || from.size() != sink->secret_len ||
      std::memcmp(from.data(), sink->secret, from.size()) != 0) {
    return r;
  }
  if (key && len <= sizeof sink->key) {
    std::memcpy(sink->key, out, len);
    sink->key_len = static_cast<uint8_t>(len);
  } else if (!key && len == sizeof sink->iv) {
    std::memcpy(sink->iv, out, len);
    sink->iv_len = static_cast<uint8_t>(len);
  }
  return r;
}

const OSSL_DISPATCH* KdfDispatch() {
  static const std::array<OSSL_DISPATCH, 12> table = [] {
    const KdfImpl& in = Tls13Kdf();
    const std::pair<int, Fn> all[] = {
        {OSSL_FUNC_KDF_NEWCTX, reinterpret_cast<Fn>(&KdfNew)},
        {OSSL_FUNC_KDF_DUPCTX, reinterpret_cast<Fn>(in.dupctx)},
        {OSSL_FUNC_KDF_FREECTX, reinterpret_cast<Fn>(in.freectx)},
        {OSSL_FUNC_KDF_RESET, reinterpret_cast<Fn>(in.reset)},
        {OSSL_FUNC_KDF_DERIVE, reinterpret_cast<Fn>(&KdfDerive)},
        {OSSL_FUNC_KDF_GETTABLE_PARAMS, in.gettable_params ? reinterpret_cast<Fn>(&KdfGettable) : nullptr},
        {OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, in.gettable_ctx_params ? reinterpret_cast<Fn>(&KdfGettableCtx) : nullptr},
        {OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, in.settable_ctx_params ? reinterpret_cast<Fn>(&KdfSettableCtx) : nullptr},
        {OSSL_FUNC_KDF_GET_PARAMS, reinterpret_cast<Fn>(in.get_params)},
        {OSSL_FUNC_KDF_GET_CTX_PARAMS, reinterpret_cast<Fn>(in.get_ctx_params)},
        {OSSL_FUNC_KDF_SET_CTX_PARAMS, reinterpret_cast<Fn>(in.set_ctx_params)},
    };
    std::array<OSSL_DISPATCH, 12> t{};
    size_t n = 0;
    for (const auto& [id, fn] : all) {
      if (fn) t[n++] = OSSL_DISPATCH{id, fn};
    }
    return t;  // ends with a zeroed entry
  }();
  return table.data();
}

// Whether a new context of `a` answers the cipher's nonce and key
// lengths, as the provider's answers for its contexts assume.
bool NewContextHasCipherLengths(const AeadImpl& a) {
  if (a.keylen > sizeof Ctx::key) return false;
  void* ctx = a.newctx(a.provctx);
  if (!ctx) return false;
  size_t iv = 0, key = 0;
  OSSL_PARAM p[3] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_IVLEN, &iv),
                     OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &key), OSSL_PARAM_construct_end()};
  bool ok = a.get_ctx_params(ctx, p) == 1 && iv == a.ivlen && key == a.keylen;
  a.freectx(ctx);
  return ok;
}

// The algorithms offered: those of the three whose implementation was
// found; set before the provider is loaded.
std::array<OSSL_ALGORITHM, 4> g_algs{};
std::array<OSSL_ALGORITHM, 2> g_kdfs{};

const OSSL_ALGORITHM* QueryOperation(void*, int operation_id, int* no_store) {
  *no_store = 0;
  if (operation_id == OSSL_OP_CIPHER) return g_algs.data();
  return operation_id == OSSL_OP_KDF ? g_kdfs.data() : nullptr;
}

int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  static const OSSL_DISPATCH table[] = {
      {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(&QueryOperation)}, {0, nullptr}};
  *out = table;
  *provctx = &g_algs;  // unused; not null
  return 1;
}

const char* LoadProvider() {
  using DispatchFn = const OSSL_DISPATCH* (*)();
  constexpr std::array<DispatchFn, 3> dispatch = {&Dispatch<0>, &Dispatch<1>, &Dispatch<2>};
  static const std::string ours = std::string("provider=") + kRecordProviderName;
  static const std::string prefer_ours = "?" + ours;
  size_t n = 0;
  for (size_t i = 0; i < kNames.size(); ++i) {
    const AeadImpl& a = Impls()[i];
    if (!a.complete() || !NewContextHasCipherLengths(a)) continue;
    g_algs[n++] = OSSL_ALGORITHM{a.names, ours.c_str(), dispatch[i](), nullptr};
  }
  if (n == 0) return nullptr;
  // Without the derivation here, streams leave opening records to OpenSSL.
  if (Tls13Kdf().complete()) g_kdfs[0] = OSSL_ALGORITHM{Tls13Kdf().names, ours.c_str(), KdfDispatch(), nullptr};
  if (OSSL_PROVIDER_add_builtin(nullptr, kRecordProviderName, &ProviderInit) != 1) return nullptr;
  // Loaded for the life of the process; the handle is kept so that it stays
  // reachable after OpenSSL's own clean-up at exit.
  static OSSL_PROVIDER* loaded = OSSL_PROVIDER_load(nullptr, kRecordProviderName);
  if (!loaded) return nullptr;
  return prefer_ours.c_str();
}

}  // namespace

const AeadImpl* FindAeadImpl(Aead aead) {
  if (aead == Aead::kNone) return nullptr;
  const AeadImpl& a = Impls()[static_cast<size_t>(aead) - 1];
  return a.complete() ? &a : nullptr;
}

const char* RecordCipherQuery() {
  static const char* const query = LoadProvider();
  return query;
}

}  // namespace kestro::tls
