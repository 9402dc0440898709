#pragma once
// Numbers printed the way JavaScript's String(v) prints them: the shortest digits that read back
// as the same double, plain notation from 1e-7 up to below 1e21, exponent notation ("1e+21",
// "1.5e-7") outside that range, "0" for both zeros, "NaN", "Infinity" and "-Infinity".

#include <string>

namespace qvn::js_number {

std::string to_string(double v);

}  // namespace qvn::js_number
