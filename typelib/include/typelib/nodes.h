// The property tree as interfaces: typed attributes of a node (IKAttributes),
// navigation and editing of XML nodes (IKNode), and saving and loading of an
// object's configuration as XML (IKPersist).
//
// Attribute and node names are "::" paths below the node called.
#pragma once

#include <oaidl.h>

#include "typelib/types.h"

struct IKAttributes : public IUnknown {
  STDMETHOD(AttributesGetCount)(INT* _pnCount) = 0;
  STDMETHOD(AttributesGetByIndex)(INT _nIndex, BSTR* _pbsName, BSTR* _pbsValue) = 0;
  STDMETHOD(AttributesRemove)(BSTR _bsName) = 0;
  STDMETHOD(AttributesRemoveAll)() = 0;
  STDMETHOD(AttributesStringSet)(BSTR _bsName, BSTR _bsValue) = 0;
  STDMETHOD(AttributesBoolSet)(BSTR _bsName, LONG _bValue) = 0;
  STDMETHOD(AttributesIntSet)(BSTR _bsName, INT _nValue) = 0;
  STDMETHOD(AttributesDoubleSet)(BSTR _bsName, DOUBLE _dblValue) = 0;
  STDMETHOD(AttributesHave)(BSTR _bsName, LONG* _pbHave, BSTR* _pbsValueOrDefault) = 0;
  STDMETHOD(AttributesStringGet)(BSTR _bsName, BSTR* _pbsValue) = 0;
  STDMETHOD(AttributesIntGet)(BSTR _bsName, INT* _pnValue) = 0;
  STDMETHOD(AttributesBoolGet)(BSTR _bsName, LONG* _pbValue) = 0;
  STDMETHOD(AttributesDoubleGet)(BSTR _bsName, DOUBLE* _pdblValue) = 0;
  STDMETHOD(AttributesMultipleSet)(BSTR _bsAttributesList, eKUpdateType _eUpdateType) = 0;
  STDMETHOD(AttributesSave)(BSTR* _pbsAttributesList) = 0;
  STDMETHOD(AttributesClone)(IKAttributes** _ppClone) = 0;
  STDMETHOD(AttributesSet)(IKAttributes* _pAttributesList, eKUpdateType _eUpdateType) = 0;
  // Schema information.
  STDMETHOD(AttributesInfoGetCount)(INT* _pnCount) = 0;
  STDMETHOD(AttributesInfoGetByIndex)(INT _nIndex, BSTR* _pbsName) = 0;
  STDMETHOD(AttributesInfoGet)(BSTR _bsName, eKInfoType _eType, BSTR* _pbsInfo) = 0;
  STDMETHOD(AttributesValuesInfoGet)(BSTR _bsName, BSTR _bsValue, BSTR _bsType, BSTR* _pbsInfo) = 0;

 protected:
  ~IKAttributes() = default;
};
CALDRE_DEFINE_UUID(IKAttributes, 0x9133D221, 0xC69B, 0x4777, 0xBC, 0xEC, 0x39, 0x63, 0xC1, 0x05, 0xD8, 0x02);

struct IKNode : public IKAttributes {
  STDMETHOD(NodeNameGet)(BSTR* _pbsName) = 0;
  STDMETHOD(NodeNameSet)(BSTR _bsName) = 0;
  STDMETHOD(NodeValueGet)(BSTR* _pbsValue) = 0;
  STDMETHOD(NodeValueSet)(BSTR _bsValue) = 0;
  STDMETHOD(NodePathGet)(BSTR* _bsPath, IKNode* _pRoot) = 0;
  STDMETHOD(NodeParentGet)(IKNode** _ppParent) = 0;
  STDMETHOD(NodeDetach)() = 0;
  STDMETHOD(NodeGetCount)(INT* _pnCount) = 0;
  STDMETHOD(NodeGetByIndex)(INT _nIndex, BSTR* _pbsName, IKNode** _ppNode) = 0;
  STDMETHOD(NodeAdd)(BSTR _bsPath, BSTR _bsValue, IKNode** _ppNode) = 0;
  STDMETHOD(NodeGet)(BSTR _bsPath, LONG _bCreateNew, IKNode** _ppNode) = 0;
  STDMETHOD(NodeRemove)(BSTR _bsPath) = 0;
  STDMETHOD(NodeRemoveAll)(LONG _bRemoveAttributes) = 0;
  STDMETHOD(NodeParse)(BSTR _pbsXMLString, LONG _bUpdateName) = 0;
  STDMETHOD(NodeSave)(BSTR* _pbsXMLString) = 0;
  STDMETHOD(NodeClone)(IKNode** _ppClone) = 0;
  STDMETHOD(NodeSet)(IKNode* _pNodeSet, eKUpdateType _eUpdateType) = 0;
  STDMETHOD(NodeInfoGet)(BSTR _bsInfoType, BSTR* _pbsDecription) = 0;

 protected:
  ~IKNode() = default;
};
CALDRE_DEFINE_UUID(IKNode, 0xCF13D87A, 0x8798, 0x453F, 0x85, 0x18, 0x21, 0xC3, 0x77, 0xCD, 0x64, 0x22);

// Saving and loading an object's configuration. _bsObject names the part of
// the object to save or load (empty: all of it); the parameter texts are
// name=value lists ("path", "xml_header", "unicode", ...).
struct IKPersist : public IUnknown {
  STDMETHOD(PersistSaveToFile)(BSTR _bsObject, BSTR _bsFileName, BSTR _bsSaveParam) = 0;
  STDMETHOD(PersistSaveToString)(BSTR _bsObject, BSTR* _pbsXMLDesc, BSTR _bsSaveParam) = 0;
  // _bsXMLDescOrFile: XML text or the name of a file holding it.
  STDMETHOD(PersistLoad)(BSTR _bsObject, BSTR _bsXMLDescOrFile, BSTR _bsLoadParam) = 0;

 protected:
  ~IKPersist() = default;
};
CALDRE_DEFINE_UUID(IKPersist, 0x55E80617, 0x8D23, 0x479C, 0x93, 0xE0, 0x55, 0x3B, 0xC6, 0xE1, 0x80, 0xF7);
