// KIVCommandDOMNode and KIVCommandDOMNodeList: a small view of Xerces-C DOM
// nodes for reading XML parameter files.
//
// A KIVCommandDOMNode wraps one DOM node that it does not own; the document
// (and so the node) lives as long as the KIVCommandDOMAdapter that parsed
// it. Names are looked up without regard to letter case for elements and
// exactly for attributes. Text leaving the DOM is converted from UTF-16 to
// the console's narrow encoding. Used on one thread.
#pragma once

#include <memory>
#include <vector>
#include <xercesc/dom/DOMNode.hpp>

#include "obsoletestring.h"

class KIVCommandDOMNodeList;

class KIVCommandDOMNode {
 public:
  KIVCommandDOMNode() = default;
  explicit KIVCommandDOMNode(xercesc::DOMNode* node) : node_(node) {}

  bool isEmpty() const { return node_ == nullptr; }

  // Empties `list`, then adds a node for every child element whose name
  // equals `name` without regard to case, in document order.
  void getChildNodeListByName(const ObsoleteString& name, KIVCommandDOMNodeList& list) const;
  // The first such child, or an empty node.
  void getChildNodeByName(const ObsoleteString& name, KIVCommandDOMNode& node) const;
  // The attribute's value and true; or an empty value and false.
  bool getAttribute(const ObsoleteString& name, ObsoleteString& value) const;
  // The data of the first child when it is a text node; otherwise `value`
  // stays as it is.
  void getNodeValue(ObsoleteString& value) const;

 private:
  xercesc::DOMNode* node_ = nullptr;  // not owned
};

class KIVCommandDOMNodeList {
 public:
  KIVCommandDOMNodeList() = default;
  virtual ~KIVCommandDOMNodeList() { clearAndDestroy(); }
  KIVCommandDOMNodeList(const KIVCommandDOMNodeList&) = delete;
  KIVCommandDOMNodeList& operator=(const KIVCommandDOMNodeList&) = delete;

  // Destroys every node and empties the list.
  virtual void clearAndDestroy() { nodes_.clear(); }

  void add(std::unique_ptr<KIVCommandDOMNode> node) { nodes_.push_back(std::move(node)); }
  size_t size() const { return nodes_.size(); }
  const KIVCommandDOMNode& at(size_t i) const { return *nodes_[i]; }

 private:
  std::vector<std::unique_ptr<KIVCommandDOMNode>> nodes_;
};
