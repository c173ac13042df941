#include "kivcmdlineutil.h"

#include "kivcmddomadapter.h"
#include "kivhex.h"

namespace {

void trimAll(ObsoleteString& text, char c) {
  size_t begin = text.find_first_not_of(c);
  if (begin == ObsoleteString::npos) {
    text.clear();
    return;
  }
  text = text.substr(begin, text.find_last_not_of(c) - begin + 1);
}

void collect(const KIVCommandDOMNode& root, const char* elementName,
             KIVTValOrderedVector<ObsoleteString>& out) {
  KIVCommandDOMNodeList nodes;
  root.getChildNodeListByName(elementName, nodes);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const KIVCommandDOMNode& node = nodes.at(i);
    ObsoleteString name;
    node.getAttribute("name", name);
    name.erase(0, name.find_first_not_of('-') == ObsoleteString::npos
                      ? name.size()
                      : name.find_first_not_of('-'));
    ObsoleteString value;
    node.getNodeValue(value);
    // Blanks first, then line ends: a blank before the last line end stays.
    trimAll(value, ' ');
    trimAll(value, '\n');
    ObsoleteString encoding;
    if (node.getAttribute("encoding", encoding) && encoding == "HEX") {
      ObsoleteString bytes;
      decodeFromHex(value, bytes);
      value = bytes;
    }
    out.push_back(name);
    out.push_back(value);
  }
  nodes.clearAndDestroy();
}

}  // namespace

bool KIVCommandLineUtil::parseXMLParameter(const ObsoleteString& text,
                                           KIVTValOrderedVector<ObsoleteString>& publishedParams,
                                           KIVTValOrderedVector<ObsoleteString>& kivDirectives,
                                           ObsoleteString* refusal) {
  if (refusal != nullptr) refusal->clear();
  KIVCommandDOMAdapter adapter;
  if (!adapter.beginParsing(text)) {
    if (refusal != nullptr && adapter.refusedEntityDeclaration()) {
      *refusal = "declares an entity (<!ENTITY ...>); XML parameter files may not declare entities";
    }
    return false;
  }
  if (adapter.getRootNode().isEmpty()) return false;
  collect(adapter.getRootNode(), "PUBLISHED_PARAMETER", publishedParams);
  collect(adapter.getRootNode(), "KIV_DIRECTIVE", kivDirectives);
  return true;
}
