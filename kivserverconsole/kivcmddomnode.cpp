#include "kivcmddomnode.h"

#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNodeList.hpp>
#include <xercesc/util/XMLString.hpp>

#include "ustring.h"

namespace {

using xercesc::DOMNode;
using xercesc::XMLString;

// Xerces's transcoded copy of a narrow name, released when done.
class XmlName {
 public:
  explicit XmlName(const ObsoleteString& name) : text_(XMLString::transcode(name.c_str())) {}
  ~XmlName() { XMLString::release(&text_); }
  XmlName(const XmlName&) = delete;
  XmlName& operator=(const XmlName&) = delete;
  const XMLCh* get() const { return text_; }

 private:
  XMLCh* text_;
};

ObsoleteString narrow(const XMLCh* text) {
  if (text == nullptr) return ObsoleteString();
  UString wide(reinterpret_cast<const char16_t*>(text), XMLString::stringLen(text));
  return wide.toBytes(UString::Encoding::kProcess);
}

}  // namespace

void KIVCommandDOMNode::getChildNodeListByName(const ObsoleteString& name,
                                               KIVCommandDOMNodeList& list) const {
  list.clearAndDestroy();
  if (node_ == nullptr) return;
  XmlName wanted(name);
  for (DOMNode* child = node_->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
    if (child->getNodeType() == DOMNode::ELEMENT_NODE &&
        XMLString::compareIString(child->getNodeName(), wanted.get()) == 0) {
      list.add(std::make_unique<KIVCommandDOMNode>(child));
    }
  }
}

void KIVCommandDOMNode::getChildNodeByName(const ObsoleteString& name,
                                           KIVCommandDOMNode& node) const {
  KIVCommandDOMNodeList list;
  getChildNodeListByName(name, list);
  node = list.size() > 0 ? list.at(0) : KIVCommandDOMNode();
}

bool KIVCommandDOMNode::getAttribute(const ObsoleteString& name, ObsoleteString& value) const {
  value.clear();
  if (node_ == nullptr || node_->getNodeType() != DOMNode::ELEMENT_NODE) return false;
  auto* element = static_cast<xercesc::DOMElement*>(node_);
  XmlName attribute(name);
  if (!element->hasAttribute(attribute.get())) return false;
  value = narrow(element->getAttribute(attribute.get()));
  return true;
}

void KIVCommandDOMNode::getNodeValue(ObsoleteString& value) const {
  if (node_ == nullptr) return;
  DOMNode* first = node_->getFirstChild();
  if (first == nullptr || first->getNodeType() != DOMNode::TEXT_NODE) return;
  const XMLCh* data = first->getNodeValue();
  if (data == nullptr || *data == 0) return;
  value = narrow(data);
}
