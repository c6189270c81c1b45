// Command words of framework objects (ObjectCommandExecute): a short word
// and a text parameter mapped onto the object's own IKFile, IKObject,
// IKPlaylist, IKAudio and IKWriter operations, or onto a character
// generator in its plug-in chain.
//
// The parameter is an attribute list when it holds "=" outside quotes;
// otherwise it is plain text whose leading decimal number (or flag) is the
// command's main value ("0x10", "inf" and "nan" read as 0).
#pragma once

#include <functional>

#include <windows.h>

#include <proptree/xmlnode.h>
#include <typelib/chargen.h>

struct ObjectCommandContext {
  // The object the words act on (queried for its interfaces).
  IUnknown* self = nullptr;
  // The character-generator command handler ("cg"); none: the word does
  // nothing.
  std::function<HRESULT(IKVCharGen*, const OLECHAR*, XMLParse::CoXMLNode*)> cg;
};

// Runs the command after its "command-execute" event. Positioning words
// ("seek", "skip" through IKFile, "seek_list", "loop") answer 0x80040203
// (kObjectPositioned) when their positioning call succeeded, which callers
// compare against, and the call's failure otherwise. A word not in the table
// does nothing (S_OK).
HRESULT ObjectCommandRun(const ObjectCommandContext& context, const OLECHAR* command, const OLECHAR* param,
                         IUnknown* paramObject);

// The audio-track mode names in the order of eKAudioTrackMode; a name not in
// the list gives 2 ("enabled-exclusive").
int AudioTrackModeFromName(const OLECHAR* name);
