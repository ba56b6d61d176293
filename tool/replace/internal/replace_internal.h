// SPDX-License-Identifier: MIT
// replace_internal.h - what the platform halves of the replacement share,
// written once in replace.cpp; pixneg.cpp has no use for it.
#ifndef PIXNEG_TOOL_REPLACE_INTERNAL_H_
#define PIXNEG_TOOL_REPLACE_INTERNAL_H_

#ifndef PIXNEG_REPLACE_INTERNAL
#error "replace_internal.h is private to the replacement: link the pixneg_replace_internal target"
#endif

#include <cstddef>
#include <string>

#include "descriptor.h"
#include "replace.h"

namespace replace_detail {

// Attempts at a step that another process can make fail again and again
// (a free temporary name, a name that changed between a look and an open)
// before giving up.
constexpr unsigned kMaxAttempts = 100;
// The characters of a temporary's name that MakeUnique fills.
constexpr size_t kUniqueLength = 6;

// Fill `error` and return -1; `name` for a reason that takes one.
int Fail(ReplaceError* error, int sysErrno, Message reason = Message::kNone,
         const std::string& name = std::string());
// Abandons what `r` began after a failure that *error describes, adds what
// the abandonment left behind, and returns -1.
int Abandoned(Replacement* r, ReplaceError* error);
// The platform's BeginReplacement; with `temporaryOnly`, that of
// BeginTemporaryReplacement, which leaves a destination written in place or
// through a descriptor kIdle, with nothing opened.
int Begin(const char* target, Replacement* out, ReplaceError* error, bool temporaryOnly);
// Both at once: the failure, then the abandonment.
int FailAndAbandon(Replacement* r, ReplaceError* error, int sysErrno,
                   Message reason = Message::kNone);

// Gives r->stream the descriptor, unbuffered, as the codec writes whole
// blocks, and sets r->state to `state`. Returns 0, the stream now owning
// the descriptor, or -1 with *error, the descriptor still the caller's (a
// temporary stays open until its name has been compared for removal).
int OpenStream(Descriptor* descriptor, ReplacementState state, Replacement* r,
               ReplaceError* error);

// The name under which the system gives this process's descriptor
// `descriptor`, leading to the file it is open on whatever names that file
// has now (Linux: /proc/self/fd/N); "" where the system has no such names,
// which every call taking it then refuses with ENOENT, as it would where
// /proc is not mounted, so that each caller's fallback is taken.
std::string OwnDescriptorName(int descriptor);

// The temporary's name for a destination named `name`: a dot, the start of
// the name and pixneg's tag, whose X's MakeUnique then fills. At most 215
// bytes, cut between UTF-8 characters.
std::string TemporaryName(const std::string& name);
// Six characters of [A-Za-z0-9] for the X's at the end of `name`, new at
// each attempt; a guessed name costs an attempt, never a file, as the
// temporary is created exclusively.
void MakeUnique(std::string* name, unsigned attempt);

// The platform's halves of FinishReplacement and AbandonReplacement for a
// temporary (r->state kTemporary): the checks and the rename, and the
// removal, which sets r->left for a temporary that could not be removed.
int FinishTemporary(Replacement* r, ReplaceError* error);
void RemoveTemporary(Replacement* r);

}  // namespace replace_detail

#endif  // PIXNEG_TOOL_REPLACE_INTERNAL_H_
