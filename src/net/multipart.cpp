/*
 * Builds a multipart/form-data body in memory, part by part. The constructor draws one random
 * boundary, which every part, the closing line and the ContentType value share, so body and header
 * must come from the same object. Parts keep the order of the Add calls, and Finish comes last.
 */
#include "net/multipart.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace korvalune::net {
namespace {

std::string RandomBoundary() {
  std::array<unsigned char, 30> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits per byte make 60 characters, within the 70 that MIME allows; 0xa7 gives "a7".
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Quotes a form name the way browsers do: backslash and double quote escaped, line breaks
// dropped so a name can never start a header of its own.
std::string QuoteName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

MultipartForm::MultipartForm() : boundary_(RandomBoundary()) {}

void MultipartForm::AddFile(std::string_view name, std::string_view filename,
                            std::string_view content_type, std::string_view data) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + QuoteName(name) + "\"; filename=\"" +
           QuoteName(filename) + "\"\r\n";
  body_ += "Content-Type: " + QuoteName(content_type) + "\r\n\r\n";
  // The data goes in raw and is not searched for the boundary; only the boundary's randomness
  // keeps the two apart.
  body_.append(data);
  body_ += "\r\n";
}

void MultipartForm::AddField(std::string_view name, std::string_view value) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + QuoteName(name) + "\"\r\n\r\n";
  body_.append(value);
  body_ += "\r\n";
}

std::string MultipartForm::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string MultipartForm::Finish() {
  body_ += "--" + boundary_ + "--\r\n";
  // Moves the body out without a copy; boundary_ stays, so ContentType still works afterwards.
  return std::move(body_);
}

}  // namespace korvalune::net
