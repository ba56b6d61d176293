// SPDX-License-Identifier: MIT
// convert_hint.h - whether the manual's recipe turns a refused source into
// a file that pixneg reads, so that its refusal may point to the recipe.
#ifndef PIXNEG_TOOL_CONVERT_HINT_H_
#define PIXNEG_TOOL_CONVERT_HINT_H_

#include <cstddef>
#include <cstdint>

#include <bmp/bmp.h>

// Refusals of images that the recipes in the manual page are known to turn
// into ones that pixneg reads (ImageMagick's, and netpbm's for 2 bits);
// tests/convert_test.py runs the recipes on each kind and compares the
// pixels they give. The other common header sizes, but for a 64-byte OS/2
// header at 8 bits or fewer, whose colour table ImageMagick misreads; a
// 16-byte OS/2 header only where the four bytes after it are zero, as
// ImageMagick takes them for a compression; run-length and bit-field
// encodings, but for run-length images one or two pixels wide, which
// ImageMagick misreads (JPEG and PNG, which no converter reads, are refused
// by that name); 2, 4 and 16 bits per pixel; and a biClrUsed or
// biClrImportant that does not match, where ImageMagick still reads the
// table: at 1 and 8 bits the room before the pixels holds the entries
// biClrUsed states, at most 2 or 256; at 24 and 32 bits the file holds
// them. And only for a file whose bfSize is its length and that holds the
// rows its header states, as ImageMagick fails on any other: a file cut
// short among them, whether or not its bfSize was cut to match.
//
// `info` is the record as the refusal left it (a colour count is judged
// after the format is set); `head` holds the first `headBytes` bytes of the
// source, those the run read before the refusal (up to the two headers and
// a 256-entry table); `fileBytes` is the source's length, or null where it
// is not known (a pipe), where the file is taken to be as long as its
// bfSize states.
bool RecipeMends(const BmpError* error, const BmpInfo* info, const uint8_t* head,
                 size_t headBytes, const uint64_t* fileBytes);

#endif  // PIXNEG_TOOL_CONVERT_HINT_H_
