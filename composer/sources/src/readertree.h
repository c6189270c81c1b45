// The readers that work on the file object's own property tree (the
// still-image reader, the reader fed by another object): made with the
// object's root as their tree, so what they read and write there is the
// object's.
#pragma once

#include <atlbase.h>
#include <atlcom.h>

#include <proptree/xmlnode.h>
#include <typelib/nodes.h>

// Makes a reader of class T on `settings` (the root node as IUnknown; none:
// a tree of its own) and returns its IUnknown.
template <class T>
HRESULT ReaderOnTreeCreate(IUnknown* settings, IUnknown** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  CComObject<T>* object = nullptr;
  const HRESULT hr = CComObject<T>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> keep(object->GetUnknown());
  CComQIPtr<IKNode> node(settings);
  if (node) object->PropsRootSet(XMLParse::XMLNodePtr(static_cast<XMLParse::CoXMLNode*>(node.p)));
  *reader = keep.Detach();
  return S_OK;
}
