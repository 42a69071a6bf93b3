/*
 * Checks the lookups that read a member of a JSON value without failing: a missing key, a member
 * of another type, or a holder that is no object gives null, empty text or the caller's fallback.
 * One table covers the kinds of member and holder, and two further tests pin what is a view and
 * what is a copy.
 */
#include "support/json_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuvel::json {
namespace {

// The member names are keys in the table below, so a change here must be matched there.
Value sample_object() {
  Value object = Object{};
  object.set("text", "hi");
  object.set("empty", "");
  object.set("yes", true);
  object.set("no", false);
  object.set("nothing", nullptr);
  object.set("count", 3);
  object.set("list", Array{Value(1)});
  Value inner = Object{};
  inner.set("text", "inner");
  object.set("inner", std::move(inner));
  return object;
}

// One row holds a lookup and the expected answer of each accessor.
struct MemberCase {
  std::string_view name;
  Value holder;
  std::string_view key;
  Value member;
  std::string_view text;
  // bool_or asked once with each fallback.
  bool flag_when_fallback_false;
  // Asking with both fallbacks separates a real boolean from a fallback: a stored false gives
  // false twice, while a number or a missing key gives false, then true.
  bool flag_when_fallback_true;
};

std::vector<MemberCase> member_cases() {
  const Value object = sample_object();
  Value inner = Object{};
  inner.set("text", "inner");
  return {
      {"missing key", object, "absent", Value(), "", false, true},
      {"string member", object, "text", Value("hi"), "hi", false, true},
      {"empty string member", object, "empty", Value(""), "", false, true},
      {"true member", object, "yes", Value(true), "", true, true},
      {"false member", object, "no", Value(false), "", false, false},
      {"null member", object, "nothing", Value(), "", false, true},
      {"number member", object, "count", Value(3), "", false, true},
      {"array member", object, "list", Value(Array{Value(1)}), "", false, true},
      {"object member", object, "inner", inner, "", false, true},
      {"key of a nested member is not looked for", object, "inner.text", Value(), "", false, true},
      {"null holder", Value(), "text", Value(), "", false, true},
      {"string holder", Value("text"), "text", Value(), "", false, true},
      {"array holder", Value(Array{Value("text")}), "text", Value(), "", false, true},
  };
}

TEST(JsonValueMembers, ReadEachKindOfMemberOrTheirAbsence) {
  for (const MemberCase& c : member_cases()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.holder.member_or_null(c.key), c.member);
    EXPECT_EQ(c.holder.string_or_empty(c.key), c.text);
    EXPECT_EQ(c.holder.bool_or(c.key, false), c.flag_when_fallback_false);
    EXPECT_EQ(c.holder.bool_or(c.key, true), c.flag_when_fallback_true);
  }
}

TEST(JsonValueMembers, StringOrEmptyViewsTheMemberItself) {
  const Value object = sample_object();
  // Equal data pointers show that no text is copied, so the view must not outlive the object or a
  // change to that member.
  EXPECT_EQ(object.string_or_empty("text").data(), object.find("text")->as_string().data());
}

TEST(JsonValueMembers, MemberOrNullIsACopy) {
  Value object = sample_object();
  // Changing the copy must leave the nested object in the original as it was.
  Value copy = object.member_or_null("inner");
  copy.set("text", "changed");
  EXPECT_EQ(object.find("inner")->string_or_empty("text"), "inner");
}

}  // namespace
}  // namespace nuvel::json
