#pragma once

// A tiny reference-counted immutable string in the shape of Core Foundation's CFString, so that
// property reads can hand out a string the caller owns and releases, and so that "a reference that
// is null beforehand and still null afterwards" stays expressible.

#include <string>
#include <string_view>

namespace platform {

struct CFStringObject;
using CFStringRef = const CFStringObject*;

// A new string with a reference count of one; the caller releases it.
CFStringRef CFStringCreate(std::string_view text);
// Adds a reference and returns the same string; null stays null.
CFStringRef CFRetain(CFStringRef string) noexcept;
// Drops a reference; the last one frees the string. Null is ignored.
void CFRelease(CFStringRef string) noexcept;
// The text of a string; the empty text for null.
std::string CFStringToString(CFStringRef string);

}  // namespace platform
