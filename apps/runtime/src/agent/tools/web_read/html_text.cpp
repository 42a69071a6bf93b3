#include "agent/tools/web_read/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/utf8.hpp"

namespace nuvel::runtime::web_read {
namespace {

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool has_role_token(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_html_space(value[i])) ++i;
    const std::size_t start = i;
    while (i < value.size() && !is_html_space(value[i])) ++i;
    if (i > start && value.substr(start, i - start) == token) return true;
  }
  return false;
}

bool is_main_content(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  if (node->v.element.tag == GUMBO_TAG_MAIN) return true;
  const GumboAttribute* role = gumbo_get_attribute(&node->v.element.attributes, "role");
  return role != nullptr && has_role_token(role->value, "main");
}

GumboVector* children_of(GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

GumboNode* find_main(GumboNode* node) {
  if (is_main_content(node)) return node;
  GumboVector* children = children_of(node);
  if (children == nullptr) return nullptr;
  for (unsigned i = 0; i < children->length; ++i) {
    if (GumboNode* found = find_main(static_cast<GumboNode*>(children->data[i]))) return found;
  }
  return nullptr;
}

void move_to_front(GumboNode* node) {
  GumboNode* parent = node->parent;
  if (parent == nullptr) return;
  GumboVector* siblings = children_of(parent);
  if (siblings == nullptr) return;
  void** begin = siblings->data;
  void** end = siblings->data + siblings->length;
  void** at = std::find(begin, end, static_cast<void*>(node));
  if (at != end) std::rotate(begin, at, at + 1);
}

// Elements whose content is not page text.
bool is_hidden(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
      return true;
    default:
      return false;
  }
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY: case GUMBO_TAG_CAPTION: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HR: case GUMBO_TAG_HTML: case GUMBO_TAG_LI: case GUMBO_TAG_MAIN: case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR: case GUMBO_TAG_UL: case GUMBO_TAG_MENU:
      return true;
    default:
      return false;
  }
}

// Collects the text as paragraphs of words (white space collapsed) and preformatted blocks, then wraps.
class Renderer {
 public:
  void render(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        text(node->v.text.text);
        return;
      case GUMBO_NODE_WHITESPACE:
        if (preformatted_ > 0) {
          text(node->v.text.text);
        } else {
          soft_space();
        }
        return;
      case GUMBO_NODE_DOCUMENT:
        children(&node->v.document.children);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node);
        return;
      case GUMBO_NODE_COMMENT:
        return;
    }
  }

  std::string finish() {
    end_line();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

 private:
  void children(const GumboVector* list) {
    for (unsigned i = 0; i < list->length; ++i) render(static_cast<const GumboNode*>(list->data[i]));
  }

  void element(const GumboNode* node) {
    const GumboTag tag = node->v.element.tag;
    if (is_hidden(tag)) return;
    if (tag == GUMBO_TAG_BR) {
      end_line();
      return;
    }
    if (tag == GUMBO_TAG_IMG) {
      const GumboAttribute* alt = gumbo_get_attribute(&node->v.element.attributes, "alt");
      if (alt != nullptr && !util::is_blank(alt->value)) text(std::string("[") + alt->value + "]");
      return;
    }
    const bool block = is_block(tag);
    if (block) paragraph_break(tag == GUMBO_TAG_LI || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_DD);
    if (tag == GUMBO_TAG_LI) text("* ");
    if (tag == GUMBO_TAG_HR) text("--------");
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) soft_space();
    if (tag == GUMBO_TAG_PRE) ++preformatted_;
    children(&node->v.element.children);
    if (tag == GUMBO_TAG_PRE) --preformatted_;
    if (block) paragraph_break(tag == GUMBO_TAG_LI || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_DD);
  }

  void text(std::string_view value) {
    if (preformatted_ > 0) {
      for (char c : value) {
        if (c == '\n') {
          end_line();
        } else {
          word_ += c == '\r' ? ' ' : c;
        }
      }
      pending_space_ = false;
      flush_word_preformatted();
      return;
    }
    std::size_t i = 0;
    while (i < value.size()) {
      if (is_html_space(value[i])) {
        soft_space();
        ++i;
        continue;
      }
      // Non-breaking and other Unicode spaces separate words like ASCII ones.
      const util::Utf8Decoded decoded = util::decode_utf8_at(value, i);
      if (decoded.code_point && util::is_unicode_whitespace(*decoded.code_point)) {
        soft_space();
      } else {
        if (word_.empty() && pending_space_) flush_space();
        word_.append(value.substr(i, decoded.length));
      }
      i += decoded.length;
    }
  }

  void soft_space() {
    flush_word();
    pending_space_ = true;
  }

  void flush_space() {
    pending_space_ = false;
    if (column_ > 0) space_before_word_ = true;
  }

  void flush_word() {
    if (word_.empty()) return;
    const std::size_t length = util::count_chars(word_);
    if (space_before_word_ && column_ + 1 + length > kWrapColumns) break_line();
    if (space_before_word_ && column_ > 0) {
      out_ += ' ';
      ++column_;
    }
    space_before_word_ = false;
    append_cut_at_lines(length);
  }

  void flush_word_preformatted() {
    if (word_.empty()) return;
    append_cut_at_lines(util::count_chars(word_));
  }

  // Appends the pending word (of `length` characters); what does not fit the line goes on the next ones.
  void append_cut_at_lines(std::size_t length) {
    std::string_view rest = word_;
    while (column_ + length > kWrapColumns) {
      const std::size_t room = kWrapColumns - column_;
      const std::string_view head = util::first_chars(rest, room);
      out_.append(head);
      rest.remove_prefix(head.size());
      length -= room;
      break_line();
    }
    out_.append(rest);
    column_ += length;
    word_.clear();
  }

  void break_line() {
    out_ += '\n';
    column_ = 0;
    space_before_word_ = false;
  }

  void end_line() {
    if (preformatted_ > 0) {
      flush_word_preformatted();
    } else {
      flush_word();
    }
    break_line();
    pending_space_ = false;
  }

  // Ends the paragraph: one line break for list items and table rows, an empty line otherwise.
  void paragraph_break(bool single) {
    flush_word();
    if (column_ > 0) end_line();
    pending_space_ = false;
    if (!single && !out_.empty() && !out_.ends_with("\n\n")) out_ += '\n';
  }

  std::string out_;
  std::string word_;
  std::size_t column_ = 0;
  bool pending_space_ = false;
  bool space_before_word_ = false;
  int preformatted_ = 0;
};

struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

}  // namespace

Result<std::string> html_to_text(std::string_view body, BodyKind kind) {
  if (kind == BodyKind::plain_text) return std::string(body);
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, body.data(), body.size()));
  if (!output) return fail("could not parse HTML: the parser gave no document");
  if (GumboNode* main = find_main(output->document)) {
    for (GumboNode* node = main; node != nullptr && node->parent != nullptr; node = node->parent) move_to_front(node);
  }
  Renderer renderer;
  renderer.render(output->document);
  return renderer.finish();
}

}  // namespace nuvel::runtime::web_read
