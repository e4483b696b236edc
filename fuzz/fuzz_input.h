// Helpers shared by the fuzz targets: the input cut into parts, and scratch directories.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvo::fuzz {

// Splits the input at its first occurrences of `sep`: First() up to the separator, Rest() after
// it (the whole input when there is none).
class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
  std::string_view text() const { return text_; }
  // The next part up to `sep` (consumed with it); the rest of the input when `sep` is absent.
  std::string_view Next(std::string_view sep = "\n") {
    size_t at = text_.substr(pos_).find(sep);
    std::string_view part =
        at == std::string_view::npos ? text_.substr(pos_) : text_.substr(pos_, at);
    pos_ = at == std::string_view::npos ? text_.size() : pos_ + at + sep.size();
    return part;
  }
  std::string_view Rest() const { return text_.substr(pos_); }
  bool done() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A directory of the process's own under the temporary directory, made once and emptied for
// every input by Fresh().
class ScratchDir {
 public:
  explicit ScratchDir(const char* name) {
    path_ = (std::filesystem::temp_directory_path() /
             (std::string("tolvo-fuzz-") + name + "-" + std::to_string(::getpid())))
                .string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Fresh() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace tolvo::fuzz
