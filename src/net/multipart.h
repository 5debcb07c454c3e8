// multipart/form-data bodies with a random boundary; parts keep the order they were added.
#pragma once

#include <string>
#include <string_view>

namespace korvalune::net {

class MultipartForm {
 public:
  MultipartForm();
  // A file part: Content-Disposition with name and filename, and its own Content-Type.
  void AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
               std::string_view data);
  void AddField(std::string_view name, std::string_view value);
  // "multipart/form-data; boundary=..."
  std::string ContentType() const;
  // The body with its closing boundary. Call once all parts are added.
  std::string Finish();
  const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace korvalune::net
