/*
 * Exercises the certificate store from outside: each test builds a Fixture with a temporary
 * directory, a settable clock and an optional fake control, then asks a Store for names and looks
 * at what came back. The answers expected are a cached certificate, one fetched from control, one
 * read from disk, or a self-signed one, in an order the tests pin down by counting requests and
 * removing files. FakeSink decides on which thread and when control's answer arrives, so late and
 * racing answers can be staged. Identity is checked by comparing certificate pointers, origin by
 * comparing PEM text. The last test runs a TLS handshake in memory with the chosen certificate.
 */
#include "proxy/certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/crypto/pem.h"
#include "support/support.h"

namespace kestro::certs {
namespace {

using namespace std::chrono;
using crypto::PKeyPtr;
using crypto::X509Ptr;
using testing::LogCapture;
using testing::TempDir;

// The fixture's clock starts here and validity periods are counted from it, so the results don't
// depend on the day the tests run.
const system_clock::time_point T0 = system_clock::from_time_t(1893456000);  // 2030-01-01
constexpr seconds kDay = hours(24);
// Searched for as a substring by warnings(), so it has to follow the store's log text word for
// word.
constexpr std::string_view kWarn = "Serving a self-signed certificate: no cached material and control is unreachable";

// Each call gives a different key, which is why two calls of material() for one name yield pairs
// that can't be mixed.
PKeyPtr newKey() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// With no issuer the certificate stands as its own issuer in the context. The ASSERT needs a void
// function and leaves only this helper: makeCert goes on and signs a certificate without the
// extension, with the failure recorded.
void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  // X509_add_ext stores a copy, so the extension made here still has to be freed. The position -1
  // appends it.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn` (also its DNS name), signed by
// `issuerKey` as `issuer` (self-signed when null), valid until `notAfter`.
X509Ptr makeCert(EVP_PKEY* key, const std::string& cn, system_clock::time_point notAfter, bool ca = false,
                 X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  // Distinct serials keep two certificates of one name and period distinguishable. The counter is
  // atomic because a sink's answer may build certificates for several handshakes at once.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x.get(), name);
  // Chain building matches this name against the issuer's subject, so it is copied from the issuer
  // certificate instead of being spelt again.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  // Starting a year before T0 leaves room for certificates that have already ended at T0, such as
  // one valid until T0 - kDay, with the start still before the end.
  ASN1_TIME_set(X509_getm_notBefore(x.get()), system_clock::to_time_t(T0 - 365 * kDay));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), system_clock::to_time_t(notAfter));
  X509_set_pubkey(x.get(), key);
  // A verifier accepts a certificate as issuer only with CA:TRUE, which the intermediate in the
  // handshake test needs. Leaves carry the DNS name instead, against which the client checks the
  // host.
  if (ca) {
    addExt(x.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
  } else {
    addExt(x.get(), issuer, NID_subject_alt_name, ("DNS:" + cn).c_str());
  }
  // The signature covers all the fields set above, so it has to come last: a change made after it
  // would leave a certificate that fails verification.
  X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

// PEM material as control sends it: a self-signed certificate and its key.
api::CertMaterial material(const std::string& cn, system_clock::time_point notAfter) {
  // Key and certificate are freed on return; only their PEM texts leave, made with the same
  // encoder as leafPEM, so the two can be compared as strings.
  PKeyPtr key = newKey();
  X509Ptr cert = makeCert(key.get(), cn, notAfter);
  return {crypto::CertToPEM(cert.get()), crypto::KeyToPEM(key.get())};
}

// A stand-in for control: answers each request with what `answer` gives,
// at once, from a thread of its own, or when the test releases it.
class FakeSink final : public api::ControlSink {
 public:
  // Now calls back inside CertFor, Thread soon after on a new thread, and Hold keeps the answer
  // until ReleaseHeld or the destructor.
  enum class Mode { Now, Thread, Hold };
  using Answer = std::function<Result<api::CertMaterial>(const std::string& name)>;

  FakeSink(Mode mode, Answer answer) : mode_(mode), answer_(std::move(answer)) {}
  // Held answers are released first, since that starts threads which must be joined too. A
  // std::thread destroyed while joinable ends the process.
  ~FakeSink() override {
    ReleaseHeld();
    JoinThreads();
  }

  // The answer is computed on the caller's thread in every mode and only its delivery is put off.
  // A held answer is therefore settled when it is asked for, not when it is released.
  void CertFor(const std::string& name, CertCallback done) override {
    ++calls;
    Result<api::CertMaterial> r = answer_(name);
    switch (mode_) {
      case Mode::Now:
        // Called without mu_ held, so a callback that asks for another certificate doesn't
        // deadlock.
        done(std::move(r));
        break;
      case Mode::Thread: {
        std::lock_guard lock(mu_);
        // Result and callback are copied into the thread, as both must outlive this call and
        // perhaps the Store that made it.
        threads_.emplace_back([r, done] { done(r); });
        break;
      }
      case Mode::Hold: {
        std::lock_guard lock(mu_);
        held_.push_back([r, done] { done(r); });
        break;
      }
    }
  }

  // Delivers the held answers, each from a thread of its own.
  void ReleaseHeld() {
    // Swapping the list out under the lock means that a second release, such as the destructor's,
    // finds it empty and delivers nothing twice.
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& h : held) {
      std::lock_guard lock(mu_);
      threads_.emplace_back(std::move(h));
    }
  }

  void JoinThreads() {
    // The threads are taken out under the lock but joined without it: one that is still running
    // may call CertFor, which locks mu_ in the Thread and Hold modes.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Raised before the answer is made, so a test that has its callback's result sees that request
  // counted.
  std::atomic<int> calls{0};

 private:
  Mode mode_;
  Answer answer_;
  // Guards threads_ and held_. The mode and the answer function are set in the constructor and not
  // replaced.
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> held_;
};

// Control that is reachable but has nothing to give, in contrast to a null sink.
Result<api::CertMaterial> refuse(const std::string&) { return Error("no certificate for that name"); }

// The option callbacks capture this, so a Fixture must outlive the Stores made from it; the tests
// declare it first. The sink is the last member and is destroyed first: if that drops the last
// reference, its threads are joined while the clock and the directory still exist.
struct Fixture {
  TempDir dir;
  // Atomic because a store may read the time on a sink's thread while the test moves it.
  std::atomic<system_clock::time_point> clock{T0};
  std::shared_ptr<api::ControlSink> sink;  // none: not connected

  Store::Options options() {
    Store::Options o;
    // The directory isn't created here. The store has to make it, and UnwritableDataDirectory puts
    // a plain file in its place.
    o.cacheDir = dir.path() + "/data";
    // Read at each call, so a test can connect control after the Store has been built, as
    // RealCertificateReplacesIt does.
    o.sink = [this] { return sink; };
    o.now = [this] { return clock.load(); };
    return o;
  }
  std::string certsDir() const { return dir.path() + "/data/certs"; }
};

// Waits for the decision. The bound only keeps a broken build from hanging.
Result<Certificate> get(Store& store, std::string_view name) {
  // The callback shares ownership of the promise, so an answer that comes after the wait has been
  // given up still finds it alive.
  auto p = std::make_shared<std::promise<Result<Certificate>>>();
  auto f = p->get_future();
  store.GetCertificate(name, [p](Result<Certificate> r) { p->set_value(std::move(r)); });
  if (f.wait_for(seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << name;
    return Error("no answer");
  }
  return f.get();
}

// The decision when it must come at once (memory hits, refused names).
Result<Certificate> getNow(Store& store, std::string_view name) {
  // Captured by reference, which holds only for an answer given before GetCertificate returns. Use
  // get() where control may answer from another thread.
  std::optional<Result<Certificate>> out;
  store.GetCertificate(name, [&out](Result<Certificate> r) { out.emplace(std::move(r)); });
  if (!out) {
    ADD_FAILURE() << "not answered synchronously: " << name;
    return Error("not synchronous");
  }
  return std::move(*out);
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content. The stream is a temporary, closed at the end of its statement, so the
// data is in the file before the store looks for it.
void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A missing directory gives an empty list, through the error code. The names are sorted because
// directory order is unspecified and the tests compare whole lists.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission and special bits: a regular file's 0100600
// becomes 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string leafPEM(const Certificate& c) { return crypto::CertToPEM(c->leaf()); }

// The buffer starts zeroed, so a certificate without a common name gives an empty string.
std::string commonName(const Certificate& c) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c->leaf()), NID_commonName, buf, sizeof buf);
  return buf;
}

// ---- server-name rules ----

TEST(ValidSNI, Rules) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, and the last 61 bring it to 253, the
  // longest name accepted.
  const std::string n253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(n253.size(), 253u);
  // These mark how lenient the rule is: one trailing dot, hyphens at the edges of a label,
  // all-digit labels and a dotted IPv4 address all pass.
  for (std::string ok : {std::string("example.com"), std::string("a"), std::string("example.com."),
                         std::string("xn--bcher-kva.example"), std::string("-a-.b-"), std::string("1.2.3.4"),
                         std::string("0"), n253}) {
    EXPECT_TRUE(validSNI(ok)) << ok;
  }
  // The last label of n253 + "b" has only 62 characters, so that name fails on its total of 254
  // alone. "Example.com" fails because the check expects a name already lower-cased, which
  // GetCertificate does first. The length 3 is given for the name with a NUL, since without it the
  // string would end there and be the valid "a".
  for (std::string bad : {std::string(""), n253 + "b", std::string(".example.com"), std::string("a..b"),
                          std::string("a_b.com"), std::string("*.example.com"), std::string("a b"),
                          std::string("a/b"), std::string("a:443"), std::string("Example.com"),
                          std::string("b\xc3\xbc" "cher.example"), std::string("a\xff.com"), std::string("a\0b", 3),
                          std::string(".")}) {
    EXPECT_FALSE(validSNI(bad)) << bad;
  }
}

TEST(GetCertificate, RefusedNamesFailAtOnce) {
  Fixture fx;
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Now, refuse);
  fx.sink = sink;
  Store store(fx.options());
  const std::string n254(254, 'a');
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : {Case{"", "no sni"}, Case{n254, "invalid server name"}, Case{".a.com", "invalid server name"},
                        Case{"a..com", "invalid server name"}, Case{"a_b.com", "invalid server name"},
                        Case{"B\xc3\x9c" "CHER.example", "invalid server name"},  // "BÜCHER": lower, still not ASCII
                        Case{"A B.com", "invalid server name"}, Case{"a\xff.com", "invalid server name"}}) {
    auto r = getNow(store, c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Refusal comes before any other work: control wasn't asked and not even the cache directory was
  // made.
  EXPECT_EQ(sink->calls, 0);
  EXPECT_FALSE(std::filesystem::exists(fx.certsDir()));
}

// ---- fetching, storing, persisting ----

class Delivery : public ::testing::TestWithParam<FakeSink::Mode> {};

TEST_P(Delivery, FetchPersistsThenServesFromMemory) {
  Fixture fx;
  const auto m = material("app.example.com", T0 + 90 * kDay);
  // Hold can't be used with this test: get() would wait its full 60 seconds for an answer that
  // nobody releases.
  auto sink = std::make_shared<FakeSink>(GetParam(), [&](const std::string& name) -> Result<api::CertMaterial> {
    EXPECT_EQ(name, "app.example.com");  // the source is asked for the lower-case form
    return m;
  });
  fx.sink = sink;
  Store store(fx.options());

  auto first = get(store, "App.EXAMPLE.com");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(leafPEM(*first), m.CertPEM);
  EXPECT_EQ(sink->calls, 1);
  EXPECT_EQ(store.CachedCount(), 1u);

  // The cache file bears the lower-case name and holds the two texts joined.
  const std::string path = store.certPath("app.example.com");
  EXPECT_EQ(path, fx.certsDir() + "/app.example.com.pem");
  EXPECT_EQ(readFile(path), m.CertPEM + m.KeyPEM);
  // The file contains the private key, so the owner alone may read it or enter its directory. The
  // listing also shows that no temporary file was left behind.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(fx.certsDir()), 0700u);
  EXPECT_EQ(listDir(fx.certsDir()), std::vector<std::string>{"app.example.com.pem"});

  // Then from memory, at once, without asking control, whatever the case.
  for (const char* name : {"app.example.com", "APP.EXAMPLE.COM"}) {
    // getNow fails the test if the answer doesn't come before the call returns, and the equal
    // pointers show that it is the stored object and not a second parse.
    auto again = getNow(store, name);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), first->get());
  }
  EXPECT_EQ(sink->calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Sink, Delivery,
                         ::testing::Values(FakeSink::Mode::Now, FakeSink::Mode::Thread));

// Lower-casing is Unicode's: KELVIN SIGN (U+212A) becomes "k".
TEST(GetCertificate, UnicodeLowerCase) {
  Fixture fx;
  const auto m = material("kestro.example", T0 + 90 * kDay);
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Now, [&](const std::string&) { return m; });
  fx.sink = sink;
  Store store(fx.options());
  // The name is checked after lower-casing, when these three bytes have become a plain ASCII "k";
  // checked before, it would be refused. The literal is split so that the "E" isn't read as part
  // of the hex escape.
  auto r = get(store, "\xe2\x84\xaa" "ESTRO.example");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(std::filesystem::exists(fx.certsDir() + "/kestro.example.pem"));
  EXPECT_EQ(getNow(store, "kestro.example")->get(), r->get());
}

TEST(GetCertificate, FourteenDaysBoundary) {
  Fixture fx;
  // Read at each request, so changing it decides what control hands out next.
  std::atomic<system_clock::time_point> notAfter{T0 + 14 * kDay};
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Now,
                                         [&](const std::string& n) { return material(n, notAfter.load()); });
  fx.sink = sink;
  Store store(fx.options());

  // Exactly 14 days left: fresh, served without asking control again.
  ASSERT_TRUE(get(store, "exact.example").ok());
  ASSERT_TRUE(getNow(store, "exact.example").ok());
  EXPECT_EQ(sink->calls, 1);

  // 14 days less one second: control is asked on every handshake, and each
  // answer replaces the entry.
  notAfter = T0 + 14 * kDay - seconds(1);
  // Holding the previous certificate keeps its address in use, so a different pointer really means
  // a different object.
  Certificate last;
  for (int i = 1; i <= 3; ++i) {
    auto r = get(store, "short.example");
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->get(), last.get());
    last = *r;
    EXPECT_EQ(sink->calls, 1 + i);
  }
  // A newer certificate ends the requests.
  notAfter = T0 + 60 * kDay;
  auto renewed = get(store, "short.example");
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(getNow(store, "short.example")->get(), renewed->get());
  // One request for exact.example, three in the loop and one for the renewal; the getNow calls add
  // none.
  EXPECT_EQ(sink->calls, 5);
  EXPECT_EQ(store.CachedCount(), 2u);
}

TEST(NearExpiry, Threshold) {
  PKeyPtr key = newKey();
  // No certificate counts as not near expiry. Otherwise the comparison is strict: 14 days left is
  // fresh, one second less is near, and a certificate already past its end is near too.
  EXPECT_FALSE(nearExpiry(nullptr, T0));
  EXPECT_FALSE(nearExpiry(makeCert(key.get(), "a", T0 + 14 * kDay).get(), T0));
  EXPECT_TRUE(nearExpiry(makeCert(key.get(), "a", T0 + 14 * kDay - seconds(1)).get(), T0));
  EXPECT_TRUE(nearExpiry(makeCert(key.get(), "a", T0 - kDay).get(), T0));
}

TEST(GetCertificate, CachedServedWhileControlFails) {
  Fixture fx;
  std::atomic<bool> up{true};
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Thread, [&](const std::string& n) -> Result<api::CertMaterial> {
    if (!up) return Error("not connected to control");
    return material(n, T0 + 2 * kDay);  // already near expiry
  });
  fx.sink = sink;
  Store store(fx.options());
  auto cached = get(store, "old.example");
  ASSERT_TRUE(cached.ok());

  // Two days are left, below the 14-day limit, so the next handshakes do ask control. Its error
  // must not replace a certificate that is still in memory.
  up = false;
  auto near = get(store, "old.example");
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(near->get(), cached->get());

  // The certificate ended at T0 + 2 days, 28 days before this. It is still preferred to a
  // self-signed one.
  fx.clock = T0 + 30 * kDay;  // expired by now
  auto expired = get(store, "old.example");
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired->get(), cached->get());
  // One request per handshake, the two refused ones included.
  EXPECT_EQ(sink->calls, 3);
}

// ---- the disk cache ----

TEST(GetCertificate, DiskThenMemory) {
  Fixture fx;
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Now, refuse);
  fx.sink = sink;
  const auto fresh = material("fresh.example", T0 + 90 * kDay);
  const auto expired = material("expired.example", T0 - kDay);
  writeFile(fx.certsDir() + "/fresh.example.pem", fresh.CertPEM + fresh.KeyPEM);
  writeFile(fx.certsDir() + "/expired.example.pem", expired.CertPEM + expired.KeyPEM);
  Store store(fx.options());

  auto a = get(store, "fresh.example");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(leafPEM(*a), fresh.CertPEM);
  // Control is asked before the disk is used, even though a fresh file lies there.
  EXPECT_EQ(sink->calls, 1);
  // From memory now: no request, no disk.
  std::filesystem::remove(fx.certsDir() + "/fresh.example.pem");
  EXPECT_EQ(getNow(store, "fresh.example")->get(), a->get());
  EXPECT_EQ(sink->calls, 1);

  // An expired file is served too; in memory it is near expiry, so control
  // is asked each time, and the memory copy answers when it refuses.
  auto b = get(store, "expired.example");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(leafPEM(*b), expired.CertPEM);
  // With the file gone, the next answer can only come from memory.
  std::filesystem::remove(fx.certsDir() + "/expired.example.pem");
  auto again = get(store, "expired.example");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), b->get());
  // One request for the fresh name and two for the expired one.
  EXPECT_EQ(sink->calls, 3);
  EXPECT_EQ(store.CachedCount(), 2u);
}

TEST(GetCertificate, MismatchedAnswerLeavesDiskUntouched) {
  Fixture fx;
  const auto onDisk = material("m.example", T0 + 90 * kDay);
  const auto other = material("m.example", T0 + 90 * kDay);
  // Both texts are valid PEM for the same name; only the key doesn't belong to the certificate.
  // The store therefore has to compare the two before it writes anything, or it would overwrite a
  // good file.
  const api::CertMaterial mismatched{onDisk.CertPEM, other.KeyPEM};
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Thread, [&](const std::string&) { return mismatched; });
  fx.sink = sink;
  const std::string path = fx.certsDir() + "/m.example.pem";
  writeFile(path, onDisk.CertPEM + onDisk.KeyPEM);
  Store store(fx.options());

  auto r = get(store, "m.example");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(leafPEM(*r), onDisk.CertPEM);  // the disk copy
  EXPECT_EQ(readFile(path), onDisk.CertPEM + onDisk.KeyPEM);
  EXPECT_EQ(listDir(fx.certsDir()), std::vector<std::string>{"m.example.pem"});

  // Without a disk copy: the self-signed certificate, and still no file.
  auto n = get(store, "n.example");
  // This name gets the same mismatched answer from control, which leaves nothing but the
  // self-signed certificate.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(commonName(*n), "n.example");
  EXPECT_FALSE(std::filesystem::exists(fx.certsDir() + "/n.example.pem"));
}

TEST(GetCertificate, UnusableDiskFileIsAbsent) {
  Fixture fx;
  const auto a = material("g.example", T0 + 90 * kDay);
  const auto b = material("g.example", T0 + 90 * kDay);
  Store store(fx.options());  // not connected
  // In turn: no PEM at all, the key of another pair, a certificate without a key, and an empty
  // file. Each must lead to the self-signed certificate and not to an error.
  for (const std::string& content : {std::string("garbage"), a.CertPEM + b.KeyPEM, a.CertPEM, std::string()}) {
    writeFile(fx.certsDir() + "/g.example.pem", content);
    auto r = get(store, "g.example");
    ASSERT_TRUE(r.ok());
    EXPECT_NE(leafPEM(*r), a.CertPEM);
    EXPECT_EQ(commonName(*r), "g.example");
  }
  // Self-signed certificates are kept apart from the cache and don't count here.
  EXPECT_EQ(store.CachedCount(), 0u);
}

// A data directory that cannot be made: the fetched certificate is served
// and kept in memory all the same.
TEST(GetCertificate, UnwritableDataDirectory) {
  Fixture fx;
  // A plain file where the directory should be makes creation fail for every user, while
  // permission bits wouldn't stop root.
  writeFile(fx.dir.path() + "/data", "a file, not a directory");
  const auto m = material("w.example", T0 + 90 * kDay);
  fx.sink = std::make_shared<FakeSink>(FakeSink::Mode::Now, [&](const std::string&) { return m; });
  Store store(fx.options());
  auto r = get(store, "w.example");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(leafPEM(*r), m.CertPEM);
  EXPECT_EQ(getNow(store, "w.example")->get(), r->get());
}

// Many fetches of one name at once, each answered with one of two pairs:
// the file always holds one whole pair, and no temporary file remains.
TEST(GetCertificate, ConcurrentPersistsOfOneName) {
  Fixture fx;
  // Near expiry, so every handshake fetches; of unequal lengths (b carries
  // a second certificate), so that bytes of two writes mixed in one file
  // would show.
  const auto a = material("race.example", T0 + 2 * kDay);
  auto b = material("race.example", T0 + 3 * kDay);
  b.CertPEM += material("extra", T0 + 3 * kDay).CertPEM;
  std::atomic<int> n{0};
  // Even requests get a and odd ones b, so the two pairs alternate within each round.
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Thread, [&](const std::string&) { return n++ % 2 ? b : a; });
  fx.sink = sink;
  Store store(fx.options());
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<Result<Certificate>>> results;
    for (int i = 0; i < 24; ++i) {
      auto p = std::make_shared<std::promise<Result<Certificate>>>();
      results.push_back(p->get_future());
      store.GetCertificate("race.example", [p](Result<Certificate> r) { p->set_value(std::move(r)); });
    }
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
      EXPECT_TRUE(f.get().ok());
    }
    // Read once all answers of the round are in. This relies on the store finishing its write, the
    // rename included, before it calls back.
    const std::string content = readFile(fx.certsDir() + "/race.example.pem");
    EXPECT_TRUE(content == a.CertPEM + a.KeyPEM || content == b.CertPEM + b.KeyPEM);
    EXPECT_EQ(listDir(fx.certsDir()), std::vector<std::string>{"race.example.pem"});
  }
  // Four rounds of 24, with none served from memory because both pairs have less than 14 days
  // left.
  EXPECT_EQ(sink->calls, 96);
  EXPECT_EQ(store.CachedCount(), 1u);
}

// Each write has a temporary file of its own: one that another writer is
// still filling under the plain ".tmp" name is neither reused nor moved.
TEST(GetCertificate, PersistUsesItsOwnTemporaryFile) {
  Fixture fx;
  const auto m = material("own.example", T0 + 90 * kDay);
  fx.sink = std::make_shared<FakeSink>(FakeSink::Mode::Now, [&](const std::string&) { return m; });
  // The name a writer would get by just appending ".tmp", which is why the final listing expects
  // two files.
  const std::string other = fx.certsDir() + "/own.example.pem.tmp";
  writeFile(other, "half of another writer's pair");
  Store store(fx.options());
  ASSERT_TRUE(get(store, "own.example").ok());
  EXPECT_EQ(readFile(fx.certsDir() + "/own.example.pem"), m.CertPEM + m.KeyPEM);
  EXPECT_EQ(readFile(other), "half of another writer's pair");
  EXPECT_EQ(listDir(fx.certsDir()), (std::vector<std::string>{"own.example.pem", "own.example.pem.tmp"}));
}

// The handshake stopped waiting; the answer arrives later and is still
// written to disk and kept for the next handshake.
TEST(GetCertificate, LateAnswerPersistedAndStored) {
  Fixture fx;
  const auto m = material("late.example", T0 + 90 * kDay);
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Hold, [&](const std::string&) { return m; });
  fx.sink = sink;
  Store store(fx.options());
  auto answered = std::make_shared<std::promise<void>>();
  store.GetCertificate("late.example", [answered](Result<Certificate>) { answered->set_value(); });
  // While the answer is held, neither memory nor disk shows anything for the name.
  EXPECT_EQ(store.CachedCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(fx.certsDir() + "/late.example.pem"));

  // Only answers already held are delivered, so this relies on GetCertificate having called
  // CertFor before it returned.
  sink->ReleaseHeld();
  ASSERT_EQ(answered->get_future().wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(readFile(fx.certsDir() + "/late.example.pem"), m.CertPEM + m.KeyPEM);
  // Must be answered from memory at once, so the entry has to be stored before the callback runs.
  auto next = getNow(store, "late.example");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(leafPEM(*next), m.CertPEM);
  EXPECT_EQ(sink->calls, 1);
}

// Even the Store may be gone when the answer comes: the fetch keeps what it
// needs, and the file is written.
TEST(GetCertificate, AnswerAfterStoreIsGone) {
  Fixture fx;
  const auto m = material("gone.example", T0 + 90 * kDay);
  auto sink = std::make_shared<FakeSink>(FakeSink::Mode::Hold, [&](const std::string&) { return m; });
  fx.sink = sink;
  auto answered = std::make_shared<std::promise<bool>>();
  {
    // The inner scope destroys the Store while its request is still held. The fixture stays, so
    // the clock and the directory remain usable.
    Store store(fx.options());
    store.GetCertificate("gone.example", [answered](Result<Certificate> r) { answered->set_value(r.ok()); });
  }
  sink->ReleaseHeld();
  auto f = answered->get_future();
  ASSERT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(readFile(fx.certsDir() + "/gone.example.pem"), m.CertPEM + m.KeyPEM);
}

// ---- self-signed fallback ----

size_t warnings(LogCapture& logs, std::string_view sni) {
  // Counts the lines that hold the level, the text and this name. The " sni=" in front and the
  // line end behind pin the whole name, so n4.example isn't counted for n14.example. The name must
  // stay the last field of the line.
  size_t n = 0;
  for (const auto& line : logs.Lines()) {
    if (line.find(" WARN ") != std::string::npos && line.find(kWarn) != std::string::npos &&
        line.find(" sni=" + std::string(sni) + "\n") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST(Fallback, WarnOnceThenSameCertificate) {
  LogCapture logs;
  Fixture fx;  // no source, no disk
  Store store(fx.options());
  auto first = get(store, "Nothing.Example");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(commonName(*first), "nothing.example");
  // A self-signed certificate is valid for one day from the store's clock, not from the real time.
  EXPECT_EQ((*first)->not_after, T0 + kDay);
  EXPECT_EQ(warnings(logs, "nothing.example"), 1u);

  for (int i = 0; i < 3; ++i) {
    auto again = get(store, "nothing.example");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), first->get());
  }
  EXPECT_EQ(warnings(logs, "nothing.example"), 1u);
  EXPECT_EQ(store.CachedCount(), 0u);
  // Kept for as long as the process runs, also once expired.
  fx.clock = T0 + 10 * kDay;
  // Nine days past its end the certificate is still the same object, not a new one.
  EXPECT_EQ(get(store, "nothing.example")->get(), first->get());
}

TEST(Fallback, RealCertificateReplacesIt) {
  Fixture fx;
  Store store(fx.options());
  auto fallback = get(store, "later.example");
  ASSERT_TRUE(fallback.ok());
  const auto m = material("later.example", T0 + 90 * kDay);
  // A stored self-signed certificate doesn't stop later handshakes from asking control, so
  // connecting it now is enough.
  fx.sink = std::make_shared<FakeSink>(FakeSink::Mode::Now, [&](const std::string&) { return m; });
  auto real = get(store, "later.example");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(leafPEM(*real), m.CertPEM);
  EXPECT_EQ(getNow(store, "later.example")->get(), real->get());
}

TEST(Fallback, SixtyFifthNameGetsANewOneEachTime) {
  LogCapture logs;
  Fixture fx;
  Store store(fx.options());
  // Keeps the certificates alive, so the pointers compared at the end can't be reused addresses.
  std::vector<Certificate> kept;
  // Fills every slot with n0 to n63. The name n64 below is the first without one only as long as
  // kMaxFallbacks is 64.
  for (size_t i = 0; i < kMaxFallbacks; ++i) {
    auto r = get(store, "n" + std::to_string(i) + ".example");
    ASSERT_TRUE(r.ok());
    kept.push_back(*r);
  }
  auto a = get(store, "n64.example");
  auto b = get(store, "n64.example");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both are still held here, so different pointers mean two objects. Each was made anew and so
  // logged its own warning, two in all.
  EXPECT_NE(a->get(), b->get());
  EXPECT_NE(leafPEM(*a), leafPEM(*b));
  EXPECT_EQ(commonName(*a), "n64.example");
  EXPECT_EQ(warnings(logs, "n64.example"), 2u);
  // The first 64 keep theirs.
  for (size_t i = 0; i < kMaxFallbacks; ++i) {
    EXPECT_EQ(get(store, "n" + std::to_string(i) + ".example")->get(), kept[i].get());
    EXPECT_EQ(warnings(logs, "n" + std::to_string(i) + ".example"), 1u);
  }
}

// Handshakes racing for one name without material all end up with the
// first self-signed certificate stored.
TEST(Fallback, ConcurrentHandshakesShareTheStoredOne) {
  Fixture fx;
  Store store(fx.options());
  std::vector<std::future<Result<Certificate>>> results;
  for (int i = 0; i < 16; ++i) {
    auto p = std::make_shared<std::promise<Result<Certificate>>>();
    results.push_back(p->get_future());
    store.GetCertificate("shared.example", [p](Result<Certificate> r) { p->set_value(std::move(r)); });
  }
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
    ASSERT_TRUE(f.get().ok());
  }
  // Asked once the race is over: from here on a single stored certificate answers.
  auto stored = get(store, "shared.example");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get(store, "shared.example")->get(), stored->get());
}

// ---- a handshake with the chosen certificate ----

struct SslFree {
  // Two overloads let one deleter serve both unique_ptr types.
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

TEST(UseOnSSL, HandshakeSendsTheChain) {
  // root -> intermediate -> leaf; the client trusts the root only, so the
  // handshake verifies only if the intermediate is sent.
  PKeyPtr rootKey = newKey(), midKey = newKey(), leafKey = newKey();
  X509Ptr root = makeCert(rootKey.get(), "root", T0 + 900 * kDay, true);
  X509Ptr mid = makeCert(midKey.get(), "mid", T0 + 900 * kDay, true, root.get(), rootKey.get());
  X509Ptr leaf = makeCert(leafKey.get(), "app.example.com", T0 + 90 * kDay, false, mid.get(), midKey.get());

  Fixture fx;
  // The leaf comes first and its issuer after it, and the key is the leaf's.
  const api::CertMaterial m{crypto::CertToPEM(leaf.get()) + crypto::CertToPEM(mid.get()),
                            crypto::KeyToPEM(leafKey.get())};
  fx.sink = std::make_shared<FakeSink>(FakeSink::Mode::Now, [&](const std::string&) { return m; });
  Store store(fx.options());

  std::unique_ptr<SSL_CTX, SslFree> sctx(SSL_CTX_new(TLS_server_method()));
  struct Arg {
    Store* store;
    std::string served;
  } arg{&store, {}};
  // Runs during the handshake, once the client's server name is known. The context has no
  // certificate of its own, so the one served must come from here; returning 0 aborts the
  // handshake.
  SSL_CTX_set_cert_cb(
      sctx.get(),
      [](SSL* ssl, void* p) -> int {
        auto* a = static_cast<Arg*>(p);
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto r = get(*a->store, sni ? sni : "");
        if (!r.ok()) return 0;
        // Not null here: a missing name was passed as "" and the store refused it above.
        a->served = sni;
        return UseOnSSL(ssl, **r) ? 1 : 0;
      },
      &arg);

  std::unique_ptr<SSL_CTX, SslFree> cctx(SSL_CTX_new(TLS_client_method()));
  // The store takes its own reference, so root stays owned by its X509Ptr.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx.get()), root.get());
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);
  // The certificates are dated from 2029 to 2030: verify at T0.
  X509_VERIFY_PARAM_set_time(SSL_CTX_get0_param(cctx.get()), system_clock::to_time_t(T0));

  for (const char* sniName : {"APP.example.com", "app.example.com"}) {
    SCOPED_TRACE(sniName);
    std::unique_ptr<SSL, SslFree> server(SSL_new(sctx.get()));
    std::unique_ptr<SSL, SslFree> client(SSL_new(cctx.get()));
    SSL_set_tlsext_host_name(client.get(), sniName);
    // The host is checked in lower case in both passes, whatever spelling was sent as the server
    // name.
    SSL_set1_host(client.get(), "app.example.com");
    BIO *cb = nullptr, *sb = nullptr;
    // Joins client and server in memory, without a socket. Size 0 selects the default buffer size.
    ASSERT_EQ(BIO_new_bio_pair(&cb, 0, &sb, 0), 1);
    // Each SSL takes over its end of the pair, for reading and writing alike, so the BIOs aren't
    // freed here.
    SSL_set_bio(client.get(), cb, cb);
    SSL_set_bio(server.get(), sb, sb);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    int rc = 0, rs = 0;
    // Each side runs until it needs bytes from the other, so they take turns until both report 1.
    // The bound of 20 ends the loop when a handshake fails.
    for (int i = 0; i < 20 && (rc != 1 || rs != 1); ++i) {
      rc = SSL_do_handshake(client.get());
      rs = SSL_do_handshake(server.get());
    }
    ASSERT_EQ(rc, 1) << ERR_error_string(ERR_get_error(), nullptr);
    ASSERT_EQ(rs, 1);
    EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
    // The peer certificate must be the leaf itself, not the intermediate sent along with it. The
    // pointer is borrowed and isn't freed.
    EXPECT_EQ(X509_cmp(SSL_get0_peer_certificate(client.get()), leaf.get()), 0);
    // The callback sees the name as the client spelt it; lower-casing happens inside the store.
    EXPECT_EQ(arg.served, sniName);
  }
}

}  // namespace
}  // namespace kestro::certs
