#include "kivencryptstring.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
// Binds derived keys to this one use, so the same key text used elsewhere
// never yields the same AES key.
constexpr char kKdfInfo[] = "KIV Server Console password cipher v1";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Derives the AES key from the key text.
bool deriveKey(const IString& keyText, unsigned char (&key)[kKeySize]) {
  if (keyText.size() == 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(keyText.data()),
                                 static_cast<int>(keyText.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kKdfInfo),
                                  sizeof(kKdfInfo) - 1) <= 0) {
    return false;
  }
  size_t len = kKeySize;
  return EVP_PKEY_derive(ctx.get(), key, &len) > 0 && len == kKeySize;
}

}  // namespace

bool KIVEncryptString(const IString& input, const IString& key, IString& output) {
  output.assign("", 0);
  unsigned char aesKey[kKeySize];
  if (!deriveKey(key, aesKey)) return false;
  std::string out(kNonceSize + input.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bool ok = RAND_bytes(bytes, kNonceSize) == 1;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int finalLen = 0;
  ok = ok && ctx &&
       EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
       EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, aesKey, bytes) == 1 &&
       EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) == 1 &&
       EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &finalLen) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           bytes + kNonceSize + input.size()) == 1;
  OPENSSL_cleanse(aesKey, sizeof(aesKey));
  if (!ok) return false;
  output.assign(out.data(), out.size());
  return true;
}

bool KIVDecryptString(const IString& input, const IString& key, IString& output) {
  output.assign("", 0);
  if (input.size() < kNonceSize + kTagSize) return false;
  unsigned char aesKey[kKeySize];
  if (!deriveKey(key, aesKey)) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  size_t textSize = input.size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + textSize, in + input.size(), tag);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int finalLen = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aesKey, in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              in + kNonceSize, static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                &finalLen) == 1;
  OPENSSL_cleanse(aesKey, sizeof(aesKey));
  if (ok) output.assign(plain.data(), plain.size());
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}
