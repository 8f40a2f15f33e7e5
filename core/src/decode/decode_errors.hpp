#pragma once
// Builders for the DecodeError variants raised by the frame and commit decoders.

#include <string>
#include <utility>

#include "tarnwell/decode/frame.hpp"

namespace tarnwell::decode {

inline DecodeError text_error(DecodeError::Kind kind, std::string text) {
  DecodeError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

inline Err<DecodeError> bad_frame(std::string text) {
  return Err{text_error(DecodeError::Kind::BadFrame, std::move(text))};
}

}  // namespace tarnwell::decode
