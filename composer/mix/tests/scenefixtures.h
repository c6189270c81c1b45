// Scene set documents that exercise what the persistence keeps: the byte-
// order mark, declarations and comments, entities and character references
// (&#0; read as U+FFFD), CDATA, mixed content and blanks, quotes of both
// kinds, "src" paths, "name" in another case, an ID attribute beside a name
// that folds to it, duplicate scene names, scenes below other nodes, nesting
// beyond the reader's depth, unclosed tags and quotes, a single scene.
#pragma once

#include <string>
#include <vector>

namespace scenefixtures {

struct Fixture {
  const char* name;  // also the golden file's stem
  std::u16string text;
};

inline std::u16string DeepNesting(int depth) {
  std::u16string t = u"<m_scenes><m_scene name='deep'>";
  for (int i = 0; i < depth; ++i) t += u"<group id='g" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"'>";
  t += u"<img src='deep.png'/>";
  for (int i = 0; i < depth; ++i) t += u"</group>";
  return t + u"</m_scene></m_scenes>";
}

inline std::vector<Fixture> Fixtures() {
  return {
      {"everything",
       u"\uFEFF<?xml version=\"1.0\"?>\r\n<!-- before the set -->\r\n"
       u"<m_scenes active_scene='second'>\r\n"
       u"\t<m_scene name='first' NAME='again'>\r\n"
       u"\t\t<background/>\r\n"
       u"\t\t<foreground>\r\n"
       u"\t\t\t<group id='g1' x='0.5' Name='upper'>\r\n"
       u"\t\t\t\t<text id='t' size='0.05'>  Fish &amp; chips &lt;b&gt; &#65;&#x42;&#065; &#0; &nbsp;x\t\r\n y </text>\r\n"
       u"\t\t\t\t<text id='c'><![CDATA[raw <b> & text]]></text>\r\n"
       u"\t\t\t\t<img id='i' src='pictures/a.png' SRC='B.png' alt=\"it's\" both='a&apos;b\"c' gt='>'/>\r\n"
       u"\t\t\t\t<block id='b' color='red(200)' v='&#0;' w='a&#0;b' amp='a & b &unknown; &#;'/>\r\n"
       u"\t\t\t\tmixed <!-- inside --> text <?pi x?> on\r\n"
       u"\t\t\t\t<group id='deep'><group><group><img src='/abs/x.png'/></group></group></group>\r\n"
       u"\t\t\t\t<UPPER Id='u' iD='v'/>\r\n"
       u"\t\t\t\t<dup id='one' id='two' x='1' X='2'/>\r\n"
       u"\t\t\t</group>\r\n"
       u"\t\t</foreground>\r\n"
       u"\t</m_scene>\r\n"
       u"\t<m_scene name='second' id='two' ID='collide'><text>Line</text></m_scene>\r\n"
       u"\t<m_scene name='second'><block ID='x' id='y'/></m_scene>\r\n"
       u"\t<other><m_scene name='inner'/></other>\r\n"
       u"\ttext of the set\r\n"
       u"\t<m_scene/>\r\n"
       u"</m_scenes>\r\n<!-- after -->"},
      {"single_scene", u"<m_scene name='solo' src='top.png'><img id='a' src='a.png'/><m_scene id='n'/>t</m_scene>"},
      {"unclosed", u"<m_scenes active_scene='a'><m_scene name='a'><group id='g'><img id='i' src='x.png' alt='open"},
      {"no_active", u"<m_scenes active_scene='missing'><m_scene name='x'/><m_scene name='y'><b/></m_scene></m_scenes>"},
      {"deep", DeepNesting(300)},
  };
}

}  // namespace scenefixtures
