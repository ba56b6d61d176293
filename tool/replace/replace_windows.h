// SPDX-License-Identifier: MIT
// replace_windows.h - a replacement's state on Windows, which only
// replace_windows.cpp reads.
#ifndef PIXNEG_TOOL_REPLACE_WINDOWS_H_
#define PIXNEG_TOOL_REPLACE_WINDOWS_H_

#include <cstdint>
#include <string>

struct ReplacementPlatform {
  std::wstring path;       // the file replaced or created, its final path
  std::wstring temporary;  // the temporary's path
  bool replacesFile = false;  // an existing file: flush before the move
  // The temporary's volume and file index, to tell it from a file put in
  // its place.
  uint64_t volume = 0;
  uint64_t index = 0;
};

#endif  // PIXNEG_TOOL_REPLACE_WINDOWS_H_
