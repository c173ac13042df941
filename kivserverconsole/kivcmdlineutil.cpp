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

// Appends the name and value of every `elementName` child of the root.
// False, with `refusal` set, for a value marked as hexadecimal that is not.
bool collect(const KIVCommandDOMNode& root, const char* elementName,
             KIVTValOrderedVector<ObsoleteString>& out, ObsoleteString& refusal) {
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
      if (!decodeFromHex(value, bytes)) {
        refusal = "gives the parameter \"" + name +
                  "\" encoding=\"HEX\", but its value is not hexadecimal digits in pairs";
        nodes.clearAndDestroy();
        return false;
      }
      value = bytes;
    }
    out.push_back(name);
    out.push_back(value);
  }
  nodes.clearAndDestroy();
  return true;
}

}  // namespace

bool KIVCommandLineUtil::parseXMLParameter(const ObsoleteString& text,
                                           KIVTValOrderedVector<ObsoleteString>& publishedParams,
                                           KIVTValOrderedVector<ObsoleteString>& kivDirectives,
                                           ObsoleteString* refusal) {
  ObsoleteString why;
  KIVCommandDOMAdapter adapter;
  bool ok = adapter.beginParsing(text);
  if (!ok) {
    why = adapter.refusal();
  } else {
    ok = !adapter.getRootNode().isEmpty() &&
         collect(adapter.getRootNode(), "PUBLISHED_PARAMETER", publishedParams, why) &&
         collect(adapter.getRootNode(), "KIV_DIRECTIVE", kivDirectives, why);
  }
  if (refusal != nullptr) *refusal = why;
  return ok;
}
