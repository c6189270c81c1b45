// The composer's last-scene file: its scenes saved at close to the file
// named by "last_scene.path".
#pragma once

#include <oaidl.h>

// Saves the scenes of `composer` (its IKPersist, object name "scenes") when
// its property "last_scene.save" is above 0 and "last_scene.path" is set:
// the path resolved against this module's file, then written by the rule of
// files named by properties (proptree/safefile.h: absolute, local, no "..",
// an existing folder, no link; a temporary file renamed over the old one).
// UTF-16 with "last_scene.unicode", else UTF-8. S_FALSE when nothing is to
// be saved; the rule's or the save's failure otherwise (nothing written).
HRESULT LastSceneSave(IUnknown* composer);
