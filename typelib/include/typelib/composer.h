// The composer's interfaces: its streams (IKStreams), its scenes (IKScenes)
// and the scene elements (IKElements, IKElement).
//
// "Time for change" arguments are seconds over which a change takes effect
// (0: at once). Every method returns an HRESULT.
#pragma once

#include <oaidl.h>

#include "typelib/nodes.h"
#include "typelib/playlist.h"  // IKItem

// The ordered list of streams that the composer mixes. A stream is an item
// (IKItem) around a file, live input, playlist or an object handed in.
struct IKStreams : public IUnknown {
  STDMETHOD(StreamsGetCount)(INT* _pnCount) = 0;
  // A negative index counts from the end.
  STDMETHOD(StreamsGetByIndex)(INT _nIndex, BSTR* _pbsStreamID, IKItem** _ppStream) = 0;
  STDMETHOD(StreamsGet)(BSTR _bsStreamID, INT* _pnIndex, IKItem** _ppStream) = 0;
  // Adds a stream, or replaces the content of the stream with that identifier.
  STDMETHOD(StreamsAdd)(BSTR _bsStreamID, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam,
                        IKItem** _ppStream, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(StreamsRemove)(IKItem* _pStream, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(StreamsRemoveByIndex)(INT _nIndex, INT _nExtra, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(StreamsReorder)(IKItem* _pStream, INT _nIndexShift, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(StreamsBackgroundSet)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam, IKItem** _ppStream,
                                  DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(StreamsBackgroundGet)(BSTR* _pbsPath, IKItem** _ppStream) = 0;

 protected:
  ~IKStreams() = default;
};
CALDRE_DEFINE_UUID(IKStreams, 0xAE50E610, 0x0522, 0x40D6, 0x8E, 0xD6, 0x8D, 0xA8, 0x53, 0x33, 0x4A, 0xBD);

struct IKElement;

// The children of a scene element, or the top-level elements of a scene.
struct IKElements : public IUnknown {
  STDMETHOD(ElementsGetCount)(INT* _pnCount) = 0;
  STDMETHOD(ElementsGetByIndex)(INT _nIndex, IKElement** _ppElement) = 0;
  // _bsElementID is a "::" path of identifiers.
  STDMETHOD(ElementsGetByID)(BSTR _bsElementID, IKElement** _ppElement) = 0;
  // _bsDescription: XML text, attribute list, file path or URL.
  STDMETHOD(ElementsAdd)(BSTR _bsNewID, BSTR _bsType, BSTR _bsDescription, IKElement** _ppElement,
                         DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementsMediaAdd)(BSTR _bsNewID, IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam,
                              IKElement** _ppElement, DOUBLE _dblTimeForChange) = 0;

 protected:
  ~IKElements() = default;
};
CALDRE_DEFINE_UUID(IKElements, 0x0FA29B7F, 0x65F1, 0x444B, 0x94, 0xB7, 0x20, 0xC0, 0xC2, 0x93, 0x2D, 0x4F);

// One scene element: an XML node with typed attributes (its IKAttributes part)
// that the composer draws.
struct IKElement : public IKAttributes {
  STDMETHOD(ElementParentGet)(IKElement** _ppParent) = 0;
  STDMETHOD(ElementParentSet)(IKElement* _pNewParent) = 0;
  STDMETHOD(ElementBoolSet)(BSTR _bsName, LONG _bValue, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementDoubleSet)(BSTR _bsName, DOUBLE _dblValue, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementStringSet)(BSTR _bsName, BSTR _bsValue, DOUBLE _dblTimeForChange) = 0;
  // _bsAttributesList: name=value pairs.
  STDMETHOD(ElementMultipleSet)(BSTR _bsAttributesList, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementSet)(BSTR _bsType, BSTR _bsDescription, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementMediaSet)(IUnknown* _pExternOrRef, BSTR _bsPath, BSTR _bsParam, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementTypeGet)(BSTR* _pbsType) = 0;
  STDMETHOD(ElementGet)(BSTR* _pbsType, BSTR* _pbsXMLDescription) = 0;
  STDMETHOD(ElementReorder)(LONG _lPositions) = 0;
  STDMETHOD(ElementInvoke)(BSTR _bsCommand, BSTR _bsParam, DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementDetach)(DOUBLE _dblTimeForChange) = 0;
  STDMETHOD(ElementAbsolutePosGet)(DOUBLE* _pdblX, DOUBLE* _pdblY, DOUBLE* _pdblWidth, DOUBLE* _pdblHeight) = 0;
  STDMETHOD(ElementAbsolutePosSet)(DOUBLE _dblX, DOUBLE _dblY, DOUBLE _dblWidth, DOUBLE _dblHeight) = 0;
  STDMETHOD(ElementInfoGet)(BSTR _bsInfoType, BSTR* _pbsDescription) = 0;

 protected:
  ~IKElement() = default;
};
CALDRE_DEFINE_UUID(IKElement, 0x6CED70F6, 0xD36F, 0x4B00, 0xB0, 0x00, 0x3F, 0xF3, 0x41, 0x4B, 0xEC, 0x91);

// The composer's scenes, each handed out as its root's IKElements.
struct IKScenes : public IUnknown {
  STDMETHOD(ScenesGetCount)(INT* _pnCount) = 0;
  STDMETHOD(ScenesGetByIndex)(INT _nIndex, BSTR* _pbsSceneID, IKElements** _ppScene) = 0;
  STDMETHOD(ScenesGet)(BSTR _bsSceneID, IKElements** _ppScene) = 0;
  // _pbsSceneID is in/out: the wanted identifier in, the one given out.
  STDMETHOD(ScenesAdd)(BSTR _bsDescription, BSTR* _pbsSceneID, IKElements** _ppScene) = 0;
  STDMETHOD(ScenesRemove)(BSTR _bsSceneID) = 0;
  STDMETHOD(ScenesActiveGet)(BSTR* _pbsSceneID, INT* _pnIndex, IKElements** _ppScene) = 0;
  STDMETHOD(ScenesActiveSet)(BSTR _bsSceneID, BSTR _bsParam) = 0;
  // The topmost element at a point of the output picture.
  STDMETHOD(ScenesElementGetByPos)(DOUBLE _dblX, DOUBLE _dblY, LONG _bReturnHidden, IKElement** _ppElement) = 0;

 protected:
  ~IKScenes() = default;
};
CALDRE_DEFINE_UUID(IKScenes, 0xAC162BD7, 0x3228, 0x4917, 0x96, 0xC6, 0x9E, 0x4E, 0x43, 0xCC, 0x63, 0x53);
