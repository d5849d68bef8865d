// Lines that plug-ins print to standard output (std::cout) while a render runs, such as the flow
// node's "Running inference ..." line, go through the progress display instead of cutting into its
// bar: the display decides where they appear and drops them under --quiet.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace vhost {

// While alive, `stream` hands every complete line (without its newline) to `on_line`; a partial line
// left at the end is handed over on destruction. Restores the stream's own buffer when destroyed.
class LineCapture : public std::streambuf {
 public:
  LineCapture(std::ostream& stream, std::function<void(const std::string&)> on_line);
  ~LineCapture() override;
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::ostream& stream_;
  std::streambuf* previous_;
  std::function<void(const std::string&)> on_line_;
  std::string line_;
};

}  // namespace vhost
