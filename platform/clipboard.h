#pragma once
// The clipboard: one text per process, shared by every thread (there is no
// desktop clipboard to reach from a program that may run without display).

#include <string>
#include <string_view>

namespace platform {

void SetClipboardText(std::u16string_view text);
std::u16string GetClipboardText();

}  // namespace platform
