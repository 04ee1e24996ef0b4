/*
 * Decodes a minisign public key and signature, matches their key ids, then makes two Ed25519
 * checks through OpenSSL: one over the file's message, one over the signature bytes joined to the
 * trusted comment. The texts are cut into lines, the Base64 lines are decoded into strings, and
 * views at fixed offsets into those strings give the fields. The form of key and signature is
 * checked before the file is opened, so a malformed one costs no read. No state is kept between
 * calls.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <vector>

namespace tovimar {

namespace {

constexpr std::size_t key_id_size = 8;
constexpr std::size_t public_key_size = 32;
constexpr std::size_t signature_size = 64;

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines, "a\n\nb" three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Ed25519 takes no separate digest, hence the null digest argument, and OpenSSL verifies it only
// in one call with the whole message in memory. A key that cannot be loaded gives false, just like
// a mismatch.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and an error may give a negative number, so only 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The whole file, or its BLAKE2b-512 digest when `hashed`.
Result<std::string> signed_message(const fs::path& file, bool hashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("could not read {}", file.string()));
  std::string whole;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (hashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
    return fail("BLAKE2b-512 is not available");
  std::array<char, 1 << 16> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually comes up short and sets the fail bit, yet its bytes count: they are
    // used before the loop tests the stream again.
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (hashed)
      EVP_DigestUpdate(ctx.get(), buf.data(), n);
    else
      whole.append(buf.data(), n);
  }
  if (in.bad()) return fail(fmt::format("could not read {}", file.string()));
  if (!hashed) return whole;
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  // The buffer has the size of the largest digest; BLAKE2b-512 fills 64 bytes of it.
  digest.resize(len);
  return digest;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" gives n = 3 with two padding characters,
  // so one byte remains.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

Status verify_minisign(const fs::path& file, std::string_view signature_text, std::string_view public_key_text) {
  // Public key: "Ed" + key id + 32-byte key, on the last line.
  auto key_lines = lines_of(public_key_text);
  while (!key_lines.empty() && key_lines.back().empty()) key_lines.pop_back();
  if (key_lines.empty()) return fail("the update public key is empty");
  auto key = decode_base64(key_lines.back());
  // 2 + 8 + 32 = 42 bytes. Once this holds, the fixed offsets below are in range.
  if (!key || key->size() != 2 + key_id_size + public_key_size || !key->starts_with("Ed"))
    return fail("the update public key is not a minisign public key");
  std::string_view key_id = std::string_view(*key).substr(2, key_id_size);
  std::string_view public_key = std::string_view(*key).substr(2 + key_id_size);

  // Signature: comment, "Ed"|"ED" + key id + signature, trusted comment, global signature.
  auto sig_lines = lines_of(signature_text);
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    return fail("the update signature is not a minisign signature");
  auto sig = decode_base64(sig_lines[1]);
  auto global = decode_base64(sig_lines[3]);
  // The signature line holds 2 + 8 + 64 = 74 bytes; the global signature is 64 bare bytes, without
  // algorithm or key id.
  if (!sig || sig->size() != 2 + key_id_size + signature_size || !global || global->size() != signature_size)
    return fail("the update signature is not a minisign signature");
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("the update signature uses an unknown algorithm");
  if (std::string_view(*sig).substr(2, key_id_size) != key_id)
    return fail("the update was signed with another key than the configured one");
  std::string_view signature = std::string_view(*sig).substr(2 + key_id_size);

  // "ED" signs the digest and "Ed" the file's own bytes, so the marker decides which message is
  // built.
  auto message = signed_message(file, algorithm == "ED");
  if (!message) return fail(message.error());
  if (!ed25519_verify(public_key, signature, *message))
    return fail("the signature of the update does not match the downloaded file");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this very signature.
  std::string trusted(signature);
  trusted += sig_lines[2].substr(std::string_view("trusted comment: ").size());
  if (!ed25519_verify(public_key, *global, trusted))
    return fail("the trusted comment of the update signature has been altered");
  return {};
}

}  // namespace tovimar
