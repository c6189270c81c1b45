// Helpers of the property part: how property operations read and write
// property trees and other objects' properties, value kinds of whole-node
// values, option lists, attribute full names, counters held as properties,
// the module version and copying a tree's values onto another object.
//
// None of them takes a lock of a property part; node operations lock each
// node themselves.
#pragma once

#include <cstdint>
#include <string>

#include <atlbase.h>
#include <oleauto.h>
#include <windows.h>

#include <proptree/xmlnode.h>
#include <runtime/stringlist.h>
#include <typelib/objects.h>

using XMLParse::CoXMLNode;
using XMLParse::XMLNodePtr;

// The kind of property operation for which a name is routed.
enum PropsOp : int32_t {
  PropsOpGet = 0,
  PropsOpSet = 1,
  PropsOpRemove = 2,
  PropsOpNode = -1,
  PropsOpInfo = -2,
};

// What a whole-node value holds.
enum PropsValueKindType : int32_t {
  PropsValuePlain = 0,       // no '=' outside quotes
  PropsValueAttributes = 1,  // a '=' outside quotes, no '<'
  PropsValueXml = 2,         // a '=' and a '<' outside quotes
  PropsValueEmpty = 3,       // null or empty
};

// The first occurrence of `c` outside quoted runs (a run goes from a single
// or double quote to the next equal one); null when there is none.
const OLECHAR* StringFindUnquoted(const OLECHAR* text, OLECHAR c);

PropsValueKindType PropsValueKind(const OLECHAR* value);
inline int ValueKindGet(const OLECHAR* value) { return PropsValueKind(value); }

// Applies a whole-node value: empty clears the node (its name stays), an
// attribute list sets attributes ("::" names reach child nodes, which are
// created; E_FAIL when nothing could be set), XML replaces the node's
// content (the parser's failure is returned), plain text becomes the
// node's text.
HRESULT PropsNodeValueApply(CoXMLNode* node, const OLECHAR* value);
inline HRESULT NodeValueApply(CoXMLNode* node, const OLECHAR* value) { return PropsNodeValueApply(node, value); }

// --- option lists -------------------------------------------------------------

// Splits at runs of TAB, LF, CR, blank, ',' and ';' (OptionsSplit) or of the
// one character (OptionsSplitAtChar); a separator at the start gives an
// empty first item. E_INVALIDARG for null or empty text. Items are appended.
HRESULT OptionsSplit(const OLECHAR* text, StringList& list);
HRESULT OptionsSplitAtChar(const OLECHAR* text, StringList& list, OLECHAR separator);
// The option list of a values text: split at '|' when it holds one, else
// at the option separators. An empty or null text gives no options.
void OptionsListBuild(const OLECHAR* valuesText, StringList& list);

// The items joined by the separator. E_POINTER without out, E_INVALIDARG
// for an empty list.
HRESULT StringListJoin(const StringList& list, BSTR* out, const OLECHAR* separator);
// Cuts the text at every (case-sensitive) occurrence of the separator and
// appends the pieces (an empty piece as an empty string; nothing after a
// final separator). E_INVALIDARG for a null text; S_FALSE when the list is
// empty afterwards.
HRESULT StringListSplit(const OLECHAR* text, StringList& list, const OLECHAR* separator);
// Index of the first item equal to the text (case-sensitive), -1 when none.
int StringListIndex(const StringList& list, const OLECHAR* text);
// Number of items (the terminator not counted).
inline int StringListSize(const StringList& list) { return list.count > 0 ? list.count - 1 : 0; }

// False for a null text, true for a null list, else whether the text is an
// entry of the null-terminated list ignoring case.
inline bool StringInListNoCase(const OLECHAR* text, const OLECHAR* const* list) {
  return StringListContainsNoCase(text, list);
}

// --- names and texts of a tree -------------------------------------------

// The path from the root of the node's attribute at `index` (node path,
// "::", name, or the name alone for the root) and its own name; false
// (nothing written) for an index without attribute.
bool AttributeFullNameGet(CoXMLNode* node, int index, std::u16string* fullName, std::u16string* name = nullptr);
inline bool AttributePathNameGet(CoXMLNode* node, int index, std::u16string* fullName) {
  return AttributeFullNameGet(node, index, fullName);
}
// The XML text of the node held (root form: indent and writer mode as given).
HRESULT PropsTreeText(XMLNodePtr node, BSTR* out, int indent = 0, int mode = 0);

// --- properties of any object ----------------------------------------------

// The object's IKXProps (else IKProps) PropsGet / PropsSet; a null object
// means the runtime object. E_NOINTERFACE for an object with neither,
// E_POINTER when no object was given and the runtime object cannot serve.
HRESULT ObjectPropGet(IUnknown* object, const OLECHAR* name, BSTR* out);
HRESULT ObjectPropSet(IUnknown* object, const OLECHAR* name, const OLECHAR* value);
// Typed reads: never fail, the default stands in for a missing value.
CComBSTR ObjectPropGetBstr(IUnknown* object, const OLECHAR* name);
// BoolFromString of the value: 0 or 1 for the flag words, else a non-zero
// leading number, else the default.
int ObjectPropBoolGet(IUnknown* object, const OLECHAR* name, int defaultValue);
// The value's leading decimal integer (0 for a text that is not a number);
// the default for an empty value or a failed read.
int ObjectPropIntGet(IUnknown* object, const OLECHAR* name, int defaultValue);
// The runtime's "gpu_pipeline" switch; `supported` (optional) receives its
// "gpu_supported" value.
bool GpuPipelineEnabled(int* supported = nullptr);
inline bool GpuPipelineActive(int* supported = nullptr) { return GpuPipelineEnabled(supported); }

// --- counters ----------------------------------------------------------------

// Adds `*increment` to the integer attribute at `path` below `node` (the
// read, add and write under one hold of the attribute's node lock, so
// concurrent increments are never lost); with `modulo` > 0 the result is
// taken modulo it (sign of the value). A missing counter: -1 unless
// `create`; a missing node of the path is never created (the value is then
// answered but not stored). Returns the new value.
int PropsCounterAdd(CoXMLNode* node, const OLECHAR* path, const int* increment, bool create, int modulo);
// The same counter with the increment by value, the form the other
// subsystems call it in. Argument lookup on a node pointer also finds
// XMLParse::PropsCounterAdd (the property tree's 64-bit counter, which
// creates missing nodes of the path); a call with an int increment (a
// literal) reaches this one, an int64_t increment the property tree's.
inline int PropsCounterAdd(CoXMLNode* node, const OLECHAR* path, int increment, bool create = true, int modulo = 0) {
  return PropsCounterAdd(node, path, &increment, create, modulo);
}

// --- copying values onto an object -----------------------------------------

// With `names` (null-terminated): each name found at its "::" path in the
// source is set on the target (PropsSet, or AttributesStringSet when the
// target has no property interface); returns how many were found. Without
// names: every attribute of the source node (prefix + name) is set unless
// the target already gives a value for it (`force` sets it anyway); with
// `nested`, the element children follow one level deep (prefix
// "child::"); returns 0. 0 as well for an empty source or a target with no
// property interface and no IKAttributes.
int PropsApplyToObject(const XMLNodePtr& source, IUnknown* target, const OLECHAR* const* names,
                       const OLECHAR* prefix, bool nested, bool force);

// --- module information ----------------------------------------------------

// The version words of a module file: product most and least significant,
// file most and least significant.
struct ModuleVersion {
  DWORD productMS = 0;
  DWORD productLS = 0;
  DWORD fileMS = 0;
  DWORD fileLS = 0;
};
// E_INVALIDARG for a null path, E_POINTER for a null out; the system error
// when the file cannot be read; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when
// it carries no version information (modules of this system carry none).
HRESULT ModuleVersionGet(const OLECHAR* path, ModuleVersion* out);
// "%d.%d.%d.%d" of a most and least significant word.
std::u16string ModuleVersionText(DWORD ms, DWORD ls);
// The build date and time of the object library: "Mmm dd yyyy hh:mm:ss".
std::u16string ModuleBuildDateText();

// The value of one of the names every property part answers itself
// ("_process_name_", "_process_pid_", "dll-version", "dll-file-version",
// "dll-path", "dll-date"; any letter case). False for other names.
bool PropsInfoNameAnswer(const OLECHAR* name, std::u16string* value);
