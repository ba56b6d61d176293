// SPDX-License-Identifier: MIT
// convert_hint.h - whether the manual's recipe turns a refused source into
// a file that pixneg reads, so that its refusal may point to the recipe.
#ifndef PIXNEG_TOOL_CONVERT_HINT_H_
#define PIXNEG_TOOL_CONVERT_HINT_H_

#include <cstdio>

#include <bmp/bmp.h>

// Refusals of images that the recipes in the manual page turn into ones
// that pixneg reads (ImageMagick's, and netpbm's for 2 bits);
// tests/convert_test.py runs the recipes on each kind. The other common header
// sizes; a 16-byte OS/2 header only where the four bytes after it are zero,
// as ImageMagick takes them for a compression; run-length and bit-field
// encodings (JPEG and PNG, which no converter reads, are refused by that
// name); 2, 4 and 16 bits per pixel; and a biClrUsed or biClrImportant
// that does not match, where ImageMagick still reads the table: at 1 and 8
// bits the room before the pixels holds the entries biClrUsed states, at
// most 2 or 256; at 24 and 32 bits the file holds them.
//
// `stream` is the refused source, read again where a converter's quirk
// depends on a field; its position is left anywhere.
bool RecipeMends(const BmpError* error, std::FILE* stream);

#endif  // PIXNEG_TOOL_CONVERT_HINT_H_
