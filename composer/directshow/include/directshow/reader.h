// The graph reader of the file source ("dshow"): one file chain per open
// file, bound to the chain's sink filter as the receiver of its frames, its
// packer re-stamping them for the file object; position requests coalesced
// and carried out on a seek thread of its own.
#pragma once

#include <objbase.h>

// Makes a reader (as IUnknown; it answers IKPacker_I, IKFile, IKProps).
HRESULT FileReaderDSCreate(IUnknown** reader);
