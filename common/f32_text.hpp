#pragma once
// The text form of a 32-bit float in JSON: the shortest decimal that reads back as the same float.

#include <string>

namespace pallorin {

// "0.0" for zero, "-0.5" for a negative value, "1.0" (never "1") for whole numbers, an exponent
// form such as "1e-07" for very small or large values, "null" for NaN and infinities.
std::string f32_text(float value);

}  // namespace pallorin
