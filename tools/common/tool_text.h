// Formatting shared by the tools' message routines.
#pragma once

#include <cstdarg>
#include <string>

// The text of a printf format and its arguments, of any length.
std::string format_text(const char* format, va_list args);
