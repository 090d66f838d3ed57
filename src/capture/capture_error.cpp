/*
 * Turns an error kind into fixed text, either a message for the user or the bare name of the kind.
 * Both switches return for every enumerator, so the empty view after them is left for values
 * outside the enum.
 */
#include "capture/capture_error.hpp"

namespace qps {

std::string_view CaptureError::display() const {
  switch (kind_) {
    case Kind::Eof:
      return "End of file";
    case Kind::ReadError:
      return "Read error";
    case Kind::Incomplete:
      return "Incomplete read";
    case Kind::HeaderNotRecognized:
      return "Header not recognized as PCAP or PCAPNG";
  }
  return {};
}

std::string_view CaptureError::debug() const {
  switch (kind_) {
    case Kind::Eof:
      return "Eof";
    case Kind::ReadError:
      return "ReadError";
    case Kind::Incomplete:
      return "Incomplete";
    case Kind::HeaderNotRecognized:
      return "HeaderNotRecognized";
  }
  return {};
}

}  // namespace qps
