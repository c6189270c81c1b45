// The class rules of property routing that wrapping objects share: the
// rule of an object that wraps one inner object (an item) and the rule of
// an object with a current reader and a preview object (the file source).
// A class's PropsClassTargetGet hands its current objects to them; each
// answers S_FALSE (out null) when it does not route the name, else the
// result of asking the target for `iid`.
#pragma once

#include <atlbase.h>

#include "object/propsutil.h"

// The item rule. With an inner object: names of the forward list ("loop",
// "maintain_ar", "forward", "full_screen", "preview.type",
// "preview.show_cc", "active_frc", "deinterlace") always; the scope words
// "device", "object", "file", "cs", "stat" (and "audio" unless the item is a
// composer stream) for every operation but PropsOpGet; names beginning
// "device::", "object::", "file::", "audio::", "cs::", "stat::" always. The
// name is never rewritten.
HRESULT ItemPropsTargetGet(IUnknown* inner, bool composerStream, CComBSTR& name, PropsOp op, REFIID iid, void** out);

// The file rule. A reader that offers IKXProps gets names beginning
// "file::stat", "file::splitter", "file::adec", "file::vdec" without their
// first segment, and names beginning "file::ffm::" without that prefix. A
// preview object gets "preview" (as an empty name) and names beginning
// "preview::" (without it), whatever the reader. Either object may be null.
HRESULT FilePropsTargetGet(IUnknown* reader, IUnknown* preview, CComBSTR& name, PropsOp op, REFIID iid, void** out);

// Whether the held name addresses `scope` (letters in any case): the scope
// itself, or the scope, "::" and a rest; with `index` also the scope, "[",
// a decimal number (into *index), "]" and optionally "::" and a rest. With
// `strip` the held name becomes the rest (emptied for the scope alone or a
// rest-less index form), its letters as they were. An empty scope matches
// nothing and changes nothing; a name that only begins with the scope's
// letters ("previews") does not match.
bool NameScopeMatch(CComBSTR& name, const OLECHAR* scope, bool strip, int* index = nullptr);
