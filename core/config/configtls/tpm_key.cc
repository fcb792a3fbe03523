// The OpenSSL side goes through EC_KEY_METHOD: a key with its own method is signed through the
// library's legacy route, which hands the method the finished digest. That API is deprecated in
// OpenSSL 3 but is the one route that sends nothing but the signature to the TPM.
#include "core/config/configtls/tpm_key.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/base/text.h"
#include "core/config/configtls/internal.h"

namespace kes::configtls::internal {

// --- the key file ---

namespace {

constexpr std::string_view kLoadableKey = "2.23.133.10.1.3";

// One DER element: its tag byte and its content.
struct DERElement {
  uint8_t tag = 0;
  std::string_view content;
};

// Reads the element at the front of in and advances past it. Definite lengths only (DER).
bool ReadDER(std::string_view& in, DERElement& out) {
  if (in.size() < 2) return false;
  out.tag = static_cast<uint8_t>(in[0]);
  if ((out.tag & 0x1f) == 0x1f) return false;  // multi-byte tags do not occur in a key file
  size_t len = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    header += n;
  }
  if (in.size() - header < len) return false;
  out.content = in.substr(header, len);
  in.remove_prefix(header + len);
  return true;
}

std::string DecodeOID(std::string_view der) {
  std::string out;
  uint64_t value = 0;
  bool first = true;
  for (char ch : der) {
    auto b = static_cast<uint8_t>(ch);
    if (value > (UINT64_MAX >> 7)) return "";
    value = (value << 7) | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
  }
  return out;
}

}  // namespace

Result<TPMKeyFile> DecodeTPMKeyFile(std::string_view pem) {
  std::string der;
  bool found = false;
  for (auto& block : DecodePEMBlocks(pem)) {
    if (block.type != "TSS2 PRIVATE KEY") {
      OPENSSL_cleanse(block.der.data(), block.der.size());
      continue;
    }
    if (!found) der = std::move(block.der);
    found = true;
  }
  if (!found) return NewError("not a TPM 2.0 key file: no \"TSS2 PRIVATE KEY\" PEM block");
  auto malformed = [&](std::string_view what) {
    OPENSSL_cleanse(der.data(), der.size());
    return Errorf("malformed TPM 2.0 key file: {}", what);
  };
  std::string_view in = der;
  DERElement seq;
  if (!ReadDER(in, seq) || seq.tag != 0x30 || !in.empty()) return malformed("not one DER SEQUENCE");
  std::string_view body = seq.content;
  TPMKeyFile key;
  DERElement e;
  if (!ReadDER(body, e) || e.tag != 0x06) return malformed("no key type");
  key.type = DecodeOID(e.content);
  if (key.type.empty()) return malformed("bad key type");
  if (!ReadDER(body, e)) return malformed("truncated");
  if (e.tag == 0xa0) {
    std::string_view inner = e.content;
    DERElement b;
    if (!ReadDER(inner, b) || b.tag != 0x01 || b.content.size() != 1 || !inner.empty()) {
      return malformed("bad emptyAuth");
    }
    key.empty_auth = b.content[0] != 0;
    if (!ReadDER(body, e)) return malformed("truncated");
  }
  if (e.tag == 0xa1) {
    key.has_policy = true;
    if (!ReadDER(body, e)) return malformed("truncated");
  }
  if (e.tag == 0xa2) {
    key.has_secret = true;
    if (!ReadDER(body, e)) return malformed("truncated");
  }
  // The parent handle: a non-negative INTEGER of at most 32 bits (a leading zero byte keeps the
  // sign bit clear).
  std::string_view p = e.content;
  if (e.tag != 0x02 || p.empty() || (static_cast<uint8_t>(p[0]) & 0x80)) return malformed("bad parent");
  if (p.size() > 1 && p[0] == 0) p.remove_prefix(1);
  if (p.size() > 4) return malformed("bad parent");
  for (char ch : p) key.parent = (key.parent << 8) | static_cast<uint8_t>(ch);
  if (!ReadDER(body, e) || e.tag != 0x04) return malformed("no public part");
  key.public_area = std::string(e.content);
  if (!ReadDER(body, e) || e.tag != 0x04) return malformed("no private part");
  key.private_area = std::string(e.content);
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

// --- the TPM connection ---

namespace {

std::string RCText(TSS2_RC rc) { return Tss2_RC_Decode(rc); }

}  // namespace

class TPMDevice {
 public:
  TPMDevice(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : tcti_(tcti), esys_(esys) {}
  ~TPMDevice() {
    Esys_Finalize(&esys_);
    Tss2_TctiLdr_Finalize(&tcti_);
  }
  TPMDevice(const TPMDevice&) = delete;
  TPMDevice& operator=(const TPMDevice&) = delete;

  // The ESYS context is not safe for concurrent use: every command runs under this lock.
  std::mutex& lock() { return lock_; }
  ESYS_CONTEXT* esys() const { return esys_; }

 private:
  std::mutex lock_;
  TSS2_TCTI_CONTEXT* tcti_;
  ESYS_CONTEXT* esys_;
};

namespace {

// The TPM interface configuration for a path: device paths go through the device interface; an
// interface named with its settings is passed on. Only interfaces that talk to a TPM are accepted
// (no command runner, no library picked by name).
Result<std::string> TCTIConfig(const std::string& path) {
  auto colon = path.find(':');
  if (colon == std::string::npos || path.front() == '/') {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
    ::close(fd);
    return "device:" + path;
  }
  std::string_view name = std::string_view(path).substr(0, colon);
  if (name != "device" && name != "swtpm" && name != "mssim") {
    return Errorf("unsupported TPM interface {} (want a device path, \"device:\", \"swtpm:\" or \"mssim:\")",
                  text::Quote(name));
  }
  return path;
}

Result<std::shared_ptr<TPMDevice>> Connect(const std::string& conf) {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  TSS2_RC rc = Tss2_TctiLdr_Initialize(conf.c_str(), &tcti);
  if (rc != TSS2_RC_SUCCESS) return NewError(RCText(rc));
  ESYS_CONTEXT* esys = nullptr;
  rc = Esys_Initialize(&esys, tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    Tss2_TctiLdr_Finalize(&tcti);
    return NewError(RCText(rc));
  }
  auto device = std::make_shared<TPMDevice>(tcti, esys);
  // A TPM that has not been started yet is started here. One that runs already refuses, and a
  // resource manager may not pass the command on: either way the commands that follow tell.
  rc = Esys_Startup(esys, TPM2_SU_CLEAR);
  (void)rc;
  return device;
}

}  // namespace

Result<std::shared_ptr<TPMDevice>> OpenTPM(const std::string& path) {
  auto fail = [&](const Error& err) { return Errorf("failed to open TPM ({}): {}", path, err.Message()); };
  if (path == "simulator") return fail(NewError("no TPM simulator is available"));
  auto conf = TCTIConfig(path);
  if (!conf.ok()) return fail(conf.error());
  static std::mutex open_lock;
  static std::map<std::string, std::weak_ptr<TPMDevice>> open;
  std::lock_guard l(open_lock);
  for (auto it = open.begin(); it != open.end();) {
    it = it->second.expired() ? open.erase(it) : std::next(it);
  }
  if (auto it = open.find(*conf); it != open.end()) {
    if (auto device = it->second.lock()) return device;
  }
  auto device = Connect(*conf);
  if (!device.ok()) return fail(device.error());
  open[*conf] = *device;
  return device;
}

// --- the signer ---

namespace {

// Secrets in TPM structures are wiped when they go.
template <class T>
struct Wiped {
  T value{};
  ~Wiped() { OPENSSL_cleanse(&value, sizeof(value)); }
};

Result<TPM2B_AUTH> AuthValue(std::string_view secret, std::string_view what) {
  TPM2B_AUTH auth{};
  if (secret.size() > sizeof(auth.buffer)) {
    return Errorf("{} is longer than {} bytes", what, sizeof(auth.buffer));
  }
  auth.size = static_cast<uint16_t>(secret.size());
  std::memcpy(auth.buffer, secret.data(), secret.size());
  return auth;
}

// The storage primary key under a hierarchy that key files name as their parent: ECC P-256 with
// AES-128-CFB, the template the key-file format prescribes.
TPM2B_PUBLIC PrimaryTemplate() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT |
                                  TPMA_OBJECT_NODA | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                  TPMA_OBJECT_SENSITIVEDATAORIGIN;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_AES;
  ecc.symmetric.keyBits.aes = 128;
  ecc.symmetric.mode.aes = TPM2_ALG_CFB;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// A key loaded in the TPM; flushed when the last OpenSSL key that uses it goes.
class TPMKeyHandle {
 public:
  // size_bytes: the curve's size of an ECC key, the modulus' size of an RSA key; scheme_hash: the
  // hash an ECC key's own scheme fixes (TPM2_ALG_NULL: any).
  TPMKeyHandle(std::shared_ptr<TPMDevice> tpm, ESYS_TR handle, TPMI_ALG_PUBLIC type, int size_bytes,
               TPMI_ALG_HASH scheme_hash)
      : tpm_(std::move(tpm)), handle_(handle), type_(type), size_bytes_(size_bytes), scheme_hash_(scheme_hash) {}
  ~TPMKeyHandle() {
    std::lock_guard l(tpm_->lock());
    TSS2_RC rc = Esys_FlushContext(tpm_->esys(), handle_);
    (void)rc;  // a TPM that went away has no slot to free
  }
  TPMKeyHandle(const TPMKeyHandle&) = delete;
  TPMKeyHandle& operator=(const TPMKeyHandle&) = delete;

  // An ECDSA signature of the digest, or null with the reason on the OpenSSL error queue.
  ECDSA_SIG* Sign(const unsigned char* digest, int len) {
    // ECDSA uses only the leftmost bits of a digest longer than the curve's order, so signing
    // the digest cut to the curve's size gives the same signature.
    if (len > size_bytes_) len = size_bytes_;
    TPM2B_DIGEST in{};
    if (len <= 0 || static_cast<size_t>(len) > sizeof(in.buffer)) {
      ERR_raise_data(ERR_LIB_EC, ERR_R_PASSED_INVALID_ARGUMENT, "TPM: digest of %d bytes", len);
      return nullptr;
    }
    in.size = static_cast<uint16_t>(len);
    std::memcpy(in.buffer, digest, static_cast<size_t>(len));
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = scheme_hash_ != TPM2_ALG_NULL ? scheme_hash_ : HashFor(len);
    if (scheme.details.ecdsa.hashAlg == TPM2_ALG_NULL) {
      ERR_raise_data(ERR_LIB_EC, ERR_R_PASSED_INVALID_ARGUMENT, "TPM: no hash of %d bytes", len);
      return nullptr;
    }
    TPMT_SIGNATURE* sig = nullptr;
    TSS2_RC rc = SignDigest(in, scheme, &sig);
    if (rc != TSS2_RC_SUCCESS) {
      ERR_raise_data(ERR_LIB_EC, ERR_R_INTERNAL_ERROR, "TPM signing failed: %s", Tss2_RC_Decode(rc));
      return nullptr;
    }
    ECDSA_SIG* out = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig->signature.ecdsa.signatureR.buffer, sig->signature.ecdsa.signatureR.size, nullptr);
    BIGNUM* s = BN_bin2bn(sig->signature.ecdsa.signatureS.buffer, sig->signature.ecdsa.signatureS.size, nullptr);
    Esys_Free(sig);
    if (out == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(out, r, s) != 1) {
      ECDSA_SIG_free(out);
      BN_free(r);
      BN_free(s);
      return nullptr;
    }
    return out;
  }

 // The raw RSA private operation on one block of the modulus' size (the padding is the caller's):
  // the size written to out, or -1 with the reason on the OpenSSL error queue.
  int RawRSA(const unsigned char* in, unsigned char* out) {
    TPM2B_PUBLIC_KEY_RSA message{};
    TSS2_RC rc = RawRSA(in, &message);
    if (rc != TSS2_RC_SUCCESS) {
      ERR_raise_data(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR, "TPM signing failed: %s", Tss2_RC_Decode(rc));
      return -1;
    }
    // The result is a number: leading zero bytes may be missing.
    const size_t k = static_cast<size_t>(size_bytes_);
    if (message.size > k) return -1;
    std::memset(out, 0, k - message.size);
    std::memcpy(out + (k - message.size), message.buffer, message.size);
    OPENSSL_cleanse(&message, sizeof(message));
    return size_bytes_;
  }

  // Whether the TPM uses the key with its authorisation: one private operation on a fixed value.
  TSS2_RC Probe() {
    if (type_ == TPM2_ALG_RSA) {
      std::string block(static_cast<size_t>(size_bytes_), '\0');
      block.back() = 2;
      TPM2B_PUBLIC_KEY_RSA message{};
      return RawRSA(reinterpret_cast<const unsigned char*>(block.data()), &message);
    }
    TPM2B_DIGEST in{};
    in.size = scheme_hash_ == TPM2_ALG_SHA384 ? 48 : scheme_hash_ == TPM2_ALG_SHA512 ? 64 : 32;
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = scheme_hash_ != TPM2_ALG_NULL ? scheme_hash_ : HashFor(in.size);
    TPMT_SIGNATURE* sig = nullptr;
    TSS2_RC rc = SignDigest(in, scheme, &sig);
    Esys_Free(sig);
    return rc;
  }

 private:
  TSS2_RC RawRSA(const unsigned char* in, TPM2B_PUBLIC_KEY_RSA* out) {
    TPM2B_PUBLIC_KEY_RSA cipher{};
    cipher.size = static_cast<uint16_t>(size_bytes_);
    std::memcpy(cipher.buffer, in, cipher.size);
    TPMT_RSA_DECRYPT scheme{};
    scheme.scheme = TPM2_ALG_NULL;
    TPM2B_DATA label{};
    TPM2B_PUBLIC_KEY_RSA* message = nullptr;
    TSS2_RC rc;
    {
      std::lock_guard l(tpm_->lock());
      rc = Esys_RSA_Decrypt(tpm_->esys(), handle_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &cipher, &scheme,
                            &label, &message);
    }
    if (rc == TSS2_RC_SUCCESS) {
      *out = *message;
      OPENSSL_cleanse(message, sizeof(*message));
    }
    Esys_Free(message);
    return rc;
  }

  TSS2_RC SignDigest(const TPM2B_DIGEST& digest, const TPMT_SIG_SCHEME& scheme, TPMT_SIGNATURE** sig) {
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    std::lock_guard l(tpm_->lock());
    return Esys_Sign(tpm_->esys(), handle_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &validation,
                     sig);
  }

  static TPMI_ALG_HASH HashFor(int len) {
    switch (len) {
      case 20: return TPM2_ALG_SHA1;
      case 32: return TPM2_ALG_SHA256;
      case 48: return TPM2_ALG_SHA384;
      case 64: return TPM2_ALG_SHA512;
      default: return TPM2_ALG_NULL;
    }
  }

  std::shared_ptr<TPMDevice> tpm_;
  ESYS_TR handle_;
  TPMI_ALG_PUBLIC type_;
  int size_bytes_;
  TPMI_ALG_HASH scheme_hash_;
};

// The loaded key behind an EC_KEY, in its extra data (a heap-held shared pointer, copied when
// the key is duplicated and released when it is freed).
using HandleRef = std::shared_ptr<TPMKeyHandle>;

int DupHandle(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from, int, long, void*) {
  auto** ref = reinterpret_cast<HandleRef**>(from);
  if (*ref != nullptr) *ref = new HandleRef(**ref);
  return 1;
}

void FreeHandle(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<HandleRef*>(ptr); }

int ECHandleIndex() {
  static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, DupHandle, FreeHandle);
  return index;
}

int RSAHandleIndex() {
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, DupHandle, FreeHandle);
  return index;
}

TPMKeyHandle* HandleOf(void* data) {
  auto* ref = static_cast<HandleRef*>(data);
  if (ref == nullptr || *ref == nullptr) {
    ERR_raise_data(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR, "TPM: key is not loaded");
    return nullptr;
  }
  return ref->get();
}

ECDSA_SIG* SignSig(const unsigned char* digest, int len, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
  TPMKeyHandle* h = HandleOf(EC_KEY_get_ex_data(key, ECHandleIndex()));
  return h != nullptr ? h->Sign(digest, len) : nullptr;
}

int Sign(int, const unsigned char* digest, int len, unsigned char* out, unsigned int* out_len, const BIGNUM* kinv,
         const BIGNUM* r, EC_KEY* key) {
  ECDSA_SIG* sig = SignSig(digest, len, kinv, r, key);
  if (sig == nullptr) return 0;
  unsigned char* p = out;
  int n = i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  if (n <= 0) return 0;
  *out_len = static_cast<unsigned int>(n);
  return 1;
}

int NoSignSetup(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) { return 1; }

// RSA signatures: the library pads (PKCS #1 v1.5 here, PSS before it calls with no padding) and
// the TPM performs the raw private operation.
int RSAPrivateEncrypt(int len, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  TPMKeyHandle* h = HandleOf(RSA_get_ex_data(rsa, RSAHandleIndex()));
  if (h == nullptr) return -1;
  const int k = RSA_size(rsa);
  std::string block(static_cast<size_t>(k), '\0');
  auto* b = reinterpret_cast<unsigned char*>(block.data());
  if (padding == RSA_PKCS1_PADDING) {
    if (RSA_padding_add_PKCS1_type_1(b, k, from, len) != 1) return -1;
  } else if (padding == RSA_NO_PADDING && len == k) {
    std::memcpy(b, from, static_cast<size_t>(k));
  } else {
    ERR_raise(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
    return -1;
  }
  return h->RawRSA(b, to);
}

const RSA_METHOD* TPMRSAMethod() {
  static RSA_METHOD* method = [] {
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(m, "TPM-held RSA key");
    RSA_meth_set_priv_enc(m, RSAPrivateEncrypt);
    return m;
  }();
  return method;
}

const EC_KEY_METHOD* TPMMethod() {
  static EC_KEY_METHOD* method = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    EC_KEY_METHOD_set_sign(m, Sign, NoSignSetup, SignSig);
    return m;
  }();
  return method;
}

struct ECKeyDeleter {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
struct RSADeleter {
  void operator()(RSA* k) const { RSA_free(k); }
};

Result<ESYS_TR> LoadParent(TPMDevice& tpm, uint32_t parent, std::string_view owner_auth, bool* transient) {
  *transient = false;
  if ((parent >> 24) == TPM2_HT_PERSISTENT) {
    ESYS_TR handle = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(tpm.esys(), parent, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &handle);
    if (rc != TSS2_RC_SUCCESS) return Errorf("parent 0x{:08x}: {}", parent, RCText(rc));
    return handle;
  }
  if (parent != TPM2_RH_OWNER) return Errorf("unsupported parent 0x{:08x} (want the owner hierarchy or a persistent key)", parent);
  Wiped<TPM2B_AUTH> auth;
  {
    auto a = AuthValue(owner_auth, "owner_auth");
    if (!a.ok()) return a.error();
    auth.value = *a;
  }
  TSS2_RC rc = Esys_TR_SetAuth(tpm.esys(), ESYS_TR_RH_OWNER, &auth.value);
  if (rc != TSS2_RC_SUCCESS) return NewError(RCText(rc));
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC templ = PrimaryTemplate();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  ESYS_TR handle = ESYS_TR_NONE;
  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_CREATION_DATA* creation = nullptr;
  TPM2B_DIGEST* hash = nullptr;
  TPMT_TK_CREATION* ticket = nullptr;
  rc = Esys_CreatePrimary(tpm.esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                          &templ, &outside, &pcrs, &handle, &out_public, &creation, &hash, &ticket);
  TPM2B_AUTH empty{};
  TSS2_RC reset = Esys_TR_SetAuth(tpm.esys(), ESYS_TR_RH_OWNER, &empty);
  (void)reset;
  Esys_Free(out_public);
  Esys_Free(creation);
  Esys_Free(hash);
  Esys_Free(ticket);
  if (rc != TSS2_RC_SUCCESS) return Errorf("creating the parent key: {}", RCText(rc));
  *transient = true;
  return handle;
}

int CurveNID(TPMI_ECC_CURVE curve, int* bytes) {
  switch (curve) {
    case TPM2_ECC_NIST_P256: *bytes = 32; return NID_X9_62_prime256v1;
    case TPM2_ECC_NIST_P384: *bytes = 48; return NID_secp384r1;
    case TPM2_ECC_NIST_P521: *bytes = 66; return NID_secp521r1;
    default: return NID_undef;
  }
}

// The OpenSSL key for the public area of an ECC signing key, its private operations in the TPM.
Result<EVPKeyPtr> ECKeyFor(const TPMT_PUBLIC& pub, std::shared_ptr<TPMKeyHandle> handle) {
  int bytes = 0;
  int nid = CurveNID(pub.parameters.eccDetail.curveID, &bytes);
  if (nid == NID_undef) return Errorf("unsupported TPM key curve 0x{:04x}", pub.parameters.eccDetail.curveID);
  std::unique_ptr<EC_KEY, ECKeyDeleter> ec(EC_KEY_new_by_curve_name(nid));
  if (!ec) return OpenSSLError("EC key");
  BIGNUM* x = BN_bin2bn(pub.unique.ecc.x.buffer, pub.unique.ecc.x.size, nullptr);
  BIGNUM* y = BN_bin2bn(pub.unique.ecc.y.buffer, pub.unique.ecc.y.size, nullptr);
  int ok = x != nullptr && y != nullptr ? EC_KEY_set_public_key_affine_coordinates(ec.get(), x, y) : 0;
  BN_free(x);
  BN_free(y);
  if (ok != 1) return OpenSSLError("TPM key's public point");
  if (EC_KEY_set_method(ec.get(), TPMMethod()) != 1) return OpenSSLError("EC key method");
  auto* ref = new HandleRef(std::move(handle));
  if (EC_KEY_set_ex_data(ec.get(), ECHandleIndex(), ref) != 1) {
    delete ref;
    return OpenSSLError("EC key data");
  }
  EVPKeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1) return OpenSSLError("EC key");
  ec.release();
  return key;
}

// The OpenSSL key for the public area of an RSA key, its private operations in the TPM.
Result<EVPKeyPtr> RSAKeyFor(const TPMT_PUBLIC& pub, std::shared_ptr<TPMKeyHandle> handle) {
  std::unique_ptr<RSA, RSADeleter> rsa(RSA_new());
  if (!rsa) return OpenSSLError("RSA key");
  uint32_t exponent = pub.parameters.rsaDetail.exponent != 0 ? pub.parameters.rsaDetail.exponent : 65537;
  BIGNUM* n = BN_bin2bn(pub.unique.rsa.buffer, pub.unique.rsa.size, nullptr);
  BIGNUM* e = BN_new();
  if (n == nullptr || e == nullptr || BN_set_word(e, exponent) != 1 || RSA_set0_key(rsa.get(), n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    return OpenSSLError("TPM key's modulus");
  }
  if (RSA_set_method(rsa.get(), TPMRSAMethod()) != 1) return OpenSSLError("RSA key method");
  auto* ref = new HandleRef(std::move(handle));
  if (RSA_set_ex_data(rsa.get(), RSAHandleIndex(), ref) != 1) {
    delete ref;
    return OpenSSLError("RSA key data");
  }
  EVPKeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa.get()) != 1) return OpenSSLError("RSA key");
  rsa.release();
  return key;
}

// The size in bytes of what the key signs with: the curve of an ECC key, the modulus of an RSA
// key; an error for keys that cannot sign TLS handshakes here.
Result<int> SigningSize(const TPMT_PUBLIC& pub) {
  if (!(pub.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) || (pub.objectAttributes & TPMA_OBJECT_RESTRICTED)) {
    return NewError("the TPM key is not an unrestricted signing key");
  }
  if (pub.type == TPM2_ALG_ECC) {
    const auto& scheme = pub.parameters.eccDetail.scheme;
    if (scheme.scheme != TPM2_ALG_NULL && scheme.scheme != TPM2_ALG_ECDSA) {
      return Errorf("unsupported TPM key scheme 0x{:04x} (want ECDSA)", scheme.scheme);
    }
    int bytes = 0;
    if (CurveNID(pub.parameters.eccDetail.curveID, &bytes) == NID_undef) {
      return Errorf("unsupported TPM key curve 0x{:04x}", pub.parameters.eccDetail.curveID);
    }
    return bytes;
  }
  if (pub.type == TPM2_ALG_RSA) {
    // TLS asks for PKCS #1 v1.5 and PSS signatures; the TPM makes both through its raw private
    // operation, which a key allows when it may decrypt and has no scheme of its own.
    if (!(pub.objectAttributes & TPMA_OBJECT_DECRYPT) || pub.parameters.rsaDetail.scheme.scheme != TPM2_ALG_NULL) {
      return NewError("TPM RSA keys must allow decryption and have no scheme of their own (TLS signs through the raw "
                      "RSA operation)");
    }
    if (pub.unique.rsa.size == 0) return NewError("the TPM RSA key has no modulus");
    return static_cast<int>(pub.unique.rsa.size);
  }
  return Errorf("unsupported TPM key algorithm 0x{:04x} (want ECC or RSA)", pub.type);
}

}  // namespace

Result<EVPKeyPtr> NewTPMSigner(const std::shared_ptr<TPMDevice>& tpm, const TPMKeyFile& key,
                               std::string_view owner_auth, std::string_view auth) {
  if (key.type != kLoadableKey) return Errorf("unsupported TPM key type {} (want a loadable key)", key.type);
  if (key.has_policy) return NewError("TPM keys with a policy are not supported");
  TPM2B_PUBLIC pub{};
  size_t offset = 0;
  TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Unmarshal(reinterpret_cast<const uint8_t*>(key.public_area.data()),
                                              key.public_area.size(), &offset, &pub);
  if (rc != TSS2_RC_SUCCESS) return Errorf("public part: {}", RCText(rc));
  Wiped<TPM2B_PRIVATE> priv;
  offset = 0;
  rc = Tss2_MU_TPM2B_PRIVATE_Unmarshal(reinterpret_cast<const uint8_t*>(key.private_area.data()),
                                       key.private_area.size(), &offset, &priv.value);
  if (rc != TSS2_RC_SUCCESS) return Errorf("private part: {}", RCText(rc));
  auto size = SigningSize(pub.publicArea);
  if (!size.ok()) return size.error();
  Wiped<TPM2B_AUTH> key_auth;
  {
    auto a = AuthValue(auth, "auth");
    if (!a.ok()) return a.error();
    key_auth.value = *a;
  }

  ESYS_TR handle = ESYS_TR_NONE;
  {
    std::lock_guard l(tpm->lock());
    bool transient = false;
    auto loaded_parent = LoadParent(*tpm, key.parent, owner_auth, &transient);
    if (!loaded_parent.ok()) return loaded_parent.error();
    ESYS_TR parent = *loaded_parent;
    rc = Esys_Load(tpm->esys(), parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv.value, &pub, &handle);
    // The parent's slot is freed at once (a persistent parent is only forgotten here).
    TSS2_RC flushed = transient ? Esys_FlushContext(tpm->esys(), parent) : Esys_TR_Close(tpm->esys(), &parent);
    (void)flushed;
    if (rc != TSS2_RC_SUCCESS) return Errorf("loading the key: {}", RCText(rc));
    rc = Esys_TR_SetAuth(tpm->esys(), handle, &key_auth.value);
    if (rc != TSS2_RC_SUCCESS) {
      TSS2_RC f = Esys_FlushContext(tpm->esys(), handle);
      (void)f;
      return NewError(RCText(rc));
    }
  }
  const bool ecc = pub.publicArea.type == TPM2_ALG_ECC;
  const auto& scheme = pub.publicArea.parameters.eccDetail.scheme;
  TPMI_ALG_HASH hash = ecc && scheme.scheme == TPM2_ALG_ECDSA ? scheme.details.ecdsa.hashAlg : TPM2_ALG_NULL;
  auto loaded = std::make_shared<TPMKeyHandle>(tpm, handle, pub.publicArea.type, *size, hash);
  // A wrong key password shows here rather than in every handshake.
  if (rc = loaded->Probe(); rc != TSS2_RC_SUCCESS) {
    return Errorf("the TPM refused to sign with the key: {}", RCText(rc));
  }
  if (ecc) return ECKeyFor(pub.publicArea, std::move(loaded));
  return RSAKeyFor(pub.publicArea, std::move(loaded));
}

}  // namespace kes::configtls::internal
