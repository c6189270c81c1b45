// Scene set persistence: the composer's scenes (and, through the composer's
// hook, its mixer streams) as XML through IKPersist. The object name "scenes" (any case)
// means the scene set alone ("m_scenes"), any other the whole configuration
// ("m_config" holding "mixer_streams" and "m_scenes"; "background" read only).
//
// Scene set document: root "m_scenes" with "active_scene"; one "m_scene" per
// scene with its "name" (the ID) and either its content inline ("src"
// attributes written relative to the document's folder and made absolute
// again on loading) or, with "separate_files", a "src" naming the scene's own
// file <folder>/<stem>/<stem>_<ID>.xml (the ID reduced to letters, digits,
// "_" and "-").
#pragma once

#include <string>

#include <proptree/persist.h>
#include <proptree/xmltext.h>
#include <scenes/scenes.h>

namespace composer {

// Every attribute named exactly "src" in the subtree (the node's in order,
// then its children's) made absolute against, or relative to, the document
// path `base`; other names ("SRC", "source") and paths that stay as they
// are (an absolute one made absolute) are left alone.
void NodeSrcPathsRewrite(XMLParse::CoXMLNode* node, const OLECHAR* base, bool absolute);
// The scene file of a separate-files save.
std::u16string SceneFilePath(const std::u16string& document, const std::u16string& id);

HRESULT ScenesSave(KScenes::SceneList& scenes, XMLParse::CoXMLNode* node, const OLECHAR* path,
                   XMLParse::CoXMLNode* options);
// Copies the scenes of the tree (the tree is left as it is). Every scene is
// made ready before the set changes: a failure leaves the set as it was.
HRESULT ScenesLoad(KScenes::SceneList& scenes, XMLParse::CoXMLNode* node, const OLECHAR* path,
                   XMLParse::CoXMLNode* options);

// The same from and to text, without the trees in between: the text is read
// straight into the scene roots (SceneRootMaker) and the roots are written
// straight as the set document. Text, scenes and results are those of
// NodeParseText + ScenesLoad and ScenesSave + NodeSaveText. A load that
// fails (no element in the text, memory) leaves the scene set as it was.
HRESULT ScenesLoadText(KScenes::SceneList& scenes, const OLECHAR* text, const OLECHAR* path,
                       XMLParse::CoXMLNode* options);
HRESULT ScenesSaveText(KScenes::SceneList& scenes, std::u16string* text, const OLECHAR* path,
                       XMLParse::CoXMLNode* options);

// Makes each "m_scene" a load takes (a child of the document's root, or of
// its "m_scenes" child) a scene root as it is read (an element with the ID
// attribute "id", as SceneList::SceneRootMake makes) and reads its
// attributes and those of the elements below it as a copy of a plain tree
// holds them; everything else stays plain. A tree read through it is loaded
// by taking the roots over (ComposerPersist, ScenesLoadText) instead of
// copying them.
class SceneRootMaker final : public XMLParse::NodeReadMaker {
 public:
  HRESULT ChildMake(XMLParse::CoXMLNode* parent, int depth, const std::u16string& tag,
                    XMLParse::XMLNodePtr* child) override;
  bool AttributesRead(XMLParse::CoXMLNode* node, const OLECHAR* body, const OLECHAR* end) override;
};

// The mixer streams' half of a whole configuration: the composer's loader
// and writer of a scene's "background" and "mixer_streams".
class MixerStreamsPersist {
 public:
  virtual HRESULT MixerStreamsLoad(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options) = 0;
  virtual HRESULT MixerStreamsSave(XMLParse::CoXMLNode* scene, XMLParse::CoXMLNode* options) = 0;

 protected:
  ~MixerStreamsPersist() = default;
};

// The hooks the persistence template calls for the composer; a whole
// configuration holds the mixer streams first when `mixer` is given.
class ComposerPersist : public XMLParse::PersistHooks {
 public:
  explicit ComposerPersist(KScenes::SceneList& scenes, MixerStreamsPersist* mixer = nullptr)
      : scenes_(scenes), mixer_(mixer) {}
  HRESULT ObjectConfigSave(const OLECHAR* object, XMLParse::CoXMLNode* target, const OLECHAR* path,
                           XMLParse::CoXMLNode* param) override;
  // Scene roots read through the maker are taken out of the loaded tree.
  HRESULT ObjectConfigLoad(const OLECHAR* object, XMLParse::CoXMLNode* loaded, const OLECHAR* path,
                           XMLParse::CoXMLNode* param) override;
  // The scene set alone is written straight as text (ScenesSaveText).
  HRESULT ObjectConfigSaveText(const OLECHAR* object, std::u16string* xml, const OLECHAR* path,
                               XMLParse::CoXMLNode* param) override;
  XMLParse::NodeReadMaker* PersistReadMaker() override { return &maker_; }

 private:
  KScenes::SceneList& scenes_;
  MixerStreamsPersist* mixer_;
  SceneRootMaker maker_;
};

}  // namespace composer
