#include "agent/tools/web_read/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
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

// Depth first in document order, with a stack of its own: the tree may be as deep as the nesting cap.
GumboNode* find_main(GumboNode* root) {
  std::vector<GumboNode*> pending{root};
  while (!pending.empty()) {
    GumboNode* node = pending.back();
    pending.pop_back();
    if (is_main_content(node)) return node;
    GumboVector* children = children_of(node);
    if (children == nullptr) continue;
    for (unsigned i = children->length; i > 0; --i)
      pending.push_back(static_cast<GumboNode*>(children->data[i - 1]));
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

// gumbo 0.10 has no bound on the depth of its tree and walks its whole stack of open elements for many of
// the tags it reads, so a page of deeply nested elements costs time with the square of the nesting, and a
// renderer that recursed would run out of stack. Before gumbo sees a page, start tags that would open
// elements deeper than this are left out (their text stays, so only structure below the cap is lost).
// Real pages nest well under a hundred deep.
constexpr std::size_t kMaxNesting = 512;
// How many renderer steps or bytes of the nesting pass go by between looks at the stop request.
constexpr std::size_t kStopCheckSteps = 4096;

bool ascii_equal_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void_element(std::string_view name) {
  return is_one_of(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                          "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose content the parser reads as text up to their own end tag, outside svg and math.
bool is_raw_text_element(std::string_view name) {
  return is_one_of(name, {"iframe", "noembed", "noframes", "script", "style", "textarea", "title", "xmp"});
}

// Elements the parser merges into the ones it always makes, or that open no element of their own.
bool is_document_element(std::string_view name) {
  return is_one_of(name, {"html", "head", "body", "frameset"});
}

bool is_formatting_element(std::string_view name) {
  return is_one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                          "strong", "tt", "u"});
}

// The elements that end the list of formatting elements to reopen when they close.
bool is_formatting_marker(std::string_view name) {
  return is_one_of(name, {"applet", "caption", "marquee", "object", "td", "template", "th"});
}

// The parsing standard's "special" elements, which end the search of most implied closings.
// clang-format off
constexpr std::string_view kSpecialElements[] = {
    "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
    "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
    "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5",
    "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing",
    "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param",
    "plaintext", "pre", "script", "section", "select", "source", "style", "summary", "table", "tbody", "td",
    "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp", "mi", "mo",
    "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"};
// clang-format on

bool is_special_element(std::string_view name) {
  return std::find(std::begin(kSpecialElements), std::end(kSpecialElements), name) !=
         std::end(kSpecialElements);
}

// The bounds of the parsing standard's default scope.
bool is_scope_boundary(std::string_view name) {
  return is_one_of(name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                          "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"});
}

// Start tags before which an open paragraph closes.
bool closes_paragraph(std::string_view name) {
  return is_one_of(
      name, {"address", "article", "aside",    "blockquote", "center", "details", "dialog",   "dir",
             "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",   "hgroup",
             "main",    "menu",    "nav",      "ol",         "p",      "section", "summary",  "ul",
             "h1",      "h2",      "h3",       "h4",         "h5",     "h6",      "pre",      "listing",
             "form",    "table",   "xmp",      "li",         "dd",     "dt",      "plaintext"});
}

bool is_heading(std::string_view name) { return is_one_of(name, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

// A model of the parser's stack of open elements, made to count at least as deep as the parser's tree goes
// wherever it is inexact: it closes elements only where the parser surely closes them (the implied closings
// of list items, paragraphs, cells, rows, options and headings, and end tags that the parser's scope rules
// admit), and counts formatting elements that the parser would reopen after an implied closing.
class NestingModel {
 public:
  std::size_t depth() const { return open_.size() + reopened_; }

  void start_tag(std::string_view name) {
    if (name == "li") {
      close_first_before_special({"li"});
    } else if (name == "dd" || name == "dt") {
      close_first_before_special({"dd", "dt"});
    }
    if (closes_paragraph(name)) close_in_scope("p", /*button_scope=*/true);
    if (is_heading(name) && !open_.empty() && is_heading(open_.back().name)) pop();
    if (name == "td" || name == "th") close_first_within({"td", "th"}, {"html", "table", "template", "tr"});
    if (name == "tr") close_first_within({"tr"}, {"html", "table", "template", "tbody", "thead", "tfoot"});
    if (name == "tbody" || name == "thead" || name == "tfoot")
      close_first_within({"tbody", "thead", "tfoot"}, {"html", "table", "template"});
    if (name == "option" || name == "optgroup") {
      if (!open_.empty() && open_.back().name == "option") pop();
      if (name == "optgroup" && !open_.empty() && open_.back().name == "optgroup") pop();
    }
    open_.push_back({std::string(name), reopened_});
  }

  void end_tag(std::string_view name) {
    const bool special = is_special_element(name);
    for (std::size_t k = open_.size(); k > 0; --k) {
      const std::string& open = open_[k - 1].name;
      if (open == name) {
        pop_to(k - 1);
        return;
      }
      // Past these the parser ignores the end tag (or, for a formatting element, keeps the depth).
      if (special ? is_scope_boundary(open) : is_special_element(open)) break;
    }
    // The parser drops a formatting element that is only on its list of elements to reopen.
    if (is_formatting_element(name) && reopened_ > 0) --reopened_;
  }

 private:
  struct Open {
    std::string name;
    std::size_t reopened_before;
  };

  void pop() {
    const Open& top = open_.back();
    if (is_formatting_marker(top.name)) {
      reopened_ = top.reopened_before;
    }
    open_.pop_back();
  }

  // Pops down to and including the element at `index`; formatting elements above it closed without their
  // end tag are reopened by the parser later.
  void pop_to(std::size_t index) {
    while (open_.size() > index + 1) {
      if (is_formatting_element(open_.back().name)) ++reopened_;
      pop();
    }
    pop();
  }

  void close_first_before_special(std::initializer_list<std::string_view> names) {
    for (std::size_t k = open_.size(); k > 0; --k) {
      const std::string& open = open_[k - 1].name;
      if (is_one_of(open, names)) {
        pop_to(k - 1);
        return;
      }
      if (is_special_element(open) && !is_one_of(open, {"address", "div", "p"})) return;
    }
  }

  void close_in_scope(std::string_view name, bool button_scope) {
    for (std::size_t k = open_.size(); k > 0; --k) {
      const std::string& open = open_[k - 1].name;
      if (open == name) {
        pop_to(k - 1);
        return;
      }
      if (is_scope_boundary(open) || (button_scope && open == "button")) return;
    }
  }

  void close_first_within(std::initializer_list<std::string_view> names,
                          std::initializer_list<std::string_view> bounds) {
    for (std::size_t k = open_.size(); k > 0; --k) {
      const std::string& open = open_[k - 1].name;
      if (is_one_of(open, names)) {
        pop_to(k - 1);
        return;
      }
      if (is_one_of(open, bounds)) return;
    }
  }

  std::vector<Open> open_;
  std::size_t reopened_ = 0;
};

bool is_tag_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The position of the ">" that ends the tag whose name ends at `from`, or npos; quotes count only around an
// attribute value, as the parser reads them.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char previous = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '>') return i;
    if ((c == '"' || c == '\'') && previous == '=') {
      i = html.find(c, i + 1);
      if (i == std::string_view::npos) return i;
      previous = c;
      continue;
    }
    if (!is_html_space(c)) previous = c;
  }
  return std::string_view::npos;
}

// The position of the end tag "</name" at or after `from` (any case), or the end of the text.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    if (ascii_equal_lower(html.substr(i + 2, name.size()), name)) return i;
  }
  return html.size();
}

// The position just past the comment whose text begins at `from`, where the parser ends it: at "-->" or
// "--!>", or at once for "<!-->" and "<!--->"; the end of the text when it does not end.
std::size_t comment_end(std::string_view html, std::size_t from) {
  if (html.compare(from, 1, ">") == 0) return from + 1;
  if (html.compare(from, 2, "->") == 0) return from + 2;
  const std::size_t plain = html.find("-->", from);
  const std::size_t bang = html.find("--!>", from);
  if (plain == std::string_view::npos && bang == std::string_view::npos) return html.size();
  return plain <= bang ? plain + 3 : bang + 4;
}

// The page with the start tags left out that would open elements deeper than kMaxNesting; nullopt when
// `stop` was requested first.
std::optional<std::string> cap_nesting(std::string_view html, const std::stop_token& stop) {
  NestingModel model;
  std::string kept;
  kept.reserve(html.size());
  std::size_t copied = 0;  // html[copied, i) is yet to be appended
  std::size_t checked = 0;
  std::size_t foreign = 0;  // open svg and math elements, inside which "/>" closes an element
  std::size_t i = html.find('<');
  while (i != std::string_view::npos && i + 1 < html.size()) {
    if (i - checked >= kStopCheckSteps) {
      if (stop.stop_requested()) return std::nullopt;
      checked = i;
    }
    std::size_t next = i + 1;
    if (html.compare(i, 4, "<!--") == 0) {
      next = comment_end(html, i + 4);
    } else if (foreign > 0 && html.compare(i, 9, "<![CDATA[") == 0) {
      const std::size_t close = html.find("]]>", i + 9);
      next = close == std::string_view::npos ? html.size() : close + 3;
    } else if (html[i + 1] == '!' || html[i + 1] == '?') {
      const std::size_t close = html.find('>', i + 2);
      next = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      const bool end = html[i + 1] == '/';
      const std::size_t name_begin = i + (end ? 2 : 1);
      if (name_begin < html.size() && is_tag_name_start(html[name_begin])) {
        std::size_t name_end = name_begin;
        while (name_end < html.size() && !is_html_space(html[name_end]) && html[name_end] != '/' &&
               html[name_end] != '>')
          ++name_end;
        const std::string name = lower_ascii(html.substr(name_begin, name_end - name_begin));
        const std::size_t close = tag_end(html, name_end);
        // A tag the text ends inside is dropped by the parser.
        if (close == std::string_view::npos) break;
        next = close + 1;
        const bool self_closing = close > name_end && html[close - 1] == '/';
        if (end) {
          model.end_tag(name);
          if ((name == "svg" || name == "math") && foreign > 0) --foreign;
        } else if (name == "plaintext") {
          break;  // the rest of the page is text
        } else if (foreign == 0 && is_raw_text_element(name)) {
          next = raw_text_end(html, next, name);
        } else if (is_void_element(name) || is_document_element(name) || (self_closing && foreign > 0)) {
          // Opens nothing that stays open.
        } else if (model.depth() >= kMaxNesting) {
          kept.append(html.substr(copied, i - copied));
          copied = next;
        } else {
          model.start_tag(name);
          if ((name == "svg" || name == "math") && !self_closing) ++foreign;
        }
      }
    }
    i = html.find('<', next);
  }
  kept.append(html.substr(copied));
  return kept;
}

// Collects the text as paragraphs of words (white space collapsed) and preformatted blocks, then wraps.
class Renderer {
 public:
  // Walks the tree with a stack of its own, since the tree may be as deep as the nesting cap lets it be;
  // false when `stop` was requested before the walk ended.
  bool render(const GumboNode* root, const std::stop_token& stop) {
    struct Open {
      const GumboNode* node;
      unsigned next_child;
    };
    std::vector<Open> open;
    if (enter(root)) open.push_back({root, 0});
    std::size_t steps = 0;
    while (!open.empty()) {
      if (++steps % kStopCheckSteps == 0 && stop.stop_requested()) return false;
      Open& top = open.back();
      const GumboVector* list = children_of(top.node);
      if (top.next_child < list->length) {
        const auto* child = static_cast<const GumboNode*>(list->data[top.next_child++]);
        if (enter(child)) open.push_back({child, 0});
      } else {
        leave(top.node);
        open.pop_back();
      }
    }
    return true;
  }

  std::string finish() {
    end_line();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

 private:
  static const GumboVector* children_of(const GumboNode* node) {
    return node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children : &node->v.element.children;
  }

  // Renders what comes before the node's children; true when its children are to be rendered.
  bool enter(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        text(node->v.text.text);
        return false;
      case GUMBO_NODE_WHITESPACE:
        if (preformatted_ > 0) {
          text(node->v.text.text);
        } else {
          soft_space();
        }
        return false;
      case GUMBO_NODE_DOCUMENT:
        return true;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        return open_element(node);
      case GUMBO_NODE_COMMENT:
        return false;
    }
    return false;
  }

  void leave(const GumboNode* node) {
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) close_element(node);
  }

  bool open_element(const GumboNode* node) {
    const GumboTag tag = node->v.element.tag;
    if (is_hidden(tag)) return false;
    // The attribute hides an element whatever its value, as browsers render it.
    if (gumbo_get_attribute(&node->v.element.attributes, "hidden") != nullptr) return false;
    if (tag == GUMBO_TAG_BR) {
      end_line();
      return false;
    }
    if (tag == GUMBO_TAG_IMG) {
      const GumboAttribute* alt = gumbo_get_attribute(&node->v.element.attributes, "alt");
      if (alt != nullptr && !util::is_blank(alt->value)) text(std::string("[") + alt->value + "]");
      return false;
    }
    if (is_block(tag)) paragraph_break(ends_with_single_break(tag));
    if (tag == GUMBO_TAG_LI) text("* ");
    if (tag == GUMBO_TAG_HR) text("--------");
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) soft_space();
    if (tag == GUMBO_TAG_PRE) ++preformatted_;
    return true;
  }

  void close_element(const GumboNode* node) {
    const GumboTag tag = node->v.element.tag;
    if (tag == GUMBO_TAG_PRE) --preformatted_;
    if (is_block(tag)) paragraph_break(ends_with_single_break(tag));
  }

  static bool ends_with_single_break(GumboTag tag) {
    return tag == GUMBO_TAG_LI || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_DD;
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

// Nothing reads the parser's error list, which would hold a copy of the open elements for each error.
GumboOptions parser_options() {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}

const GumboOptions kParserOptions = parser_options();

struct OutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kParserOptions, output); }
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kStopped = "could not extract HTML: the call ended before the page was converted";

}  // namespace

Result<std::string> html_to_text(std::string_view body, BodyKind kind, std::stop_token stop) {
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  if (kind == BodyKind::plain_text) return std::string(body);
  const std::optional<std::string> capped = cap_nesting(body, stop);
  if (!capped) return fail(std::string(kStopped));
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&kParserOptions, capped->data(), capped->size()));
  if (!output) return fail("could not parse HTML: the parser gave no document");
  if (stop.stop_requested()) return fail(std::string(kStopped));
  if (GumboNode* main = find_main(output->document)) {
    for (GumboNode* node = main; node != nullptr && node->parent != nullptr; node = node->parent) move_to_front(node);
  }
  Renderer renderer;
  if (!renderer.render(output->document, stop)) return fail(std::string(kStopped));
  return renderer.finish();
}

}  // namespace nuvel::runtime::web_read
