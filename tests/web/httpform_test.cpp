// Form data and request variables of a request: anchored field lookup,
// decoding, storing forms into the real parameter store, and the variable
// list with its text and markup values.
#include <gtest/gtest.h>

#include <cctype>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "web/http/httprequest.h"

namespace {

// A request without connection whose form data is text (as a GET's query).
std::unique_ptr<HttpRequest> requestWithForm(const std::string& text) {
  std::unique_ptr<HttpRequest> request(new HttpRequest(nullptr));
  std::strcpy(request->requestPath, "/p");
  std::strcpy(request->requestPath + 3, text.c_str());
  request->queryString = request->requestPath + 3;
  request->formEnd = request->queryString + text.size();
  return request;
}

TEST(FormValue, MatchesWholeFieldNamesOnly) {
  struct Case {
    const char* form;
    const char* name;
    const char* value;  // null: absent
  } cases[] = {
      {"username=a&name=b", "name", "b"},
      {"name=b&username=a", "name", "b"},
      {"username=a", "name", nullptr},
      {"xname=1&name=2", "name", "2"},
      {"a=1&b=&c", "b", ""},
      {"a=1&b=&c", "c", nullptr},
      {"a=", "a", ""},
      {"x=%2f%2F+y", "x", "// y"},
      {"a=1&a=2", "a", "1"},
      {"a=1", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " / " + c.name);
    auto request = requestWithForm(c.form);
    const char* value = request->getFormValue(c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
  }
}

TEST(FormValue, DecodingOneValueLeavesTheOthersIntact) {
  auto request = requestWithForm("a=%41%42%43&b=%44&c=%2541");
  EXPECT_STREQ(request->getFormValue("b"), "D");
  EXPECT_STREQ(request->getFormValue("a"), "ABC");
  EXPECT_STREQ(request->getFormValue("c"), "%41");
  // Asking again neither decodes twice nor loses the value.
  EXPECT_STREQ(request->getFormValue("c"), "%41");
  EXPECT_STREQ(request->getFormValue("b"), "D");
}

TEST(FormValue, AMultipartRequestHasNoFormData) {
  auto request = requestWithForm("a=1");
  request->boundary = "--xyz";
  EXPECT_EQ(request->getFormValue("a"), nullptr);
  uint32_t bits = 7;
  EXPECT_EQ(request->applyFormToParams("Port_", &bits), 0);
}

class FormToParams : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* key : {"sys_name", "sys_contact", "auth_name"}) paramStore.find(key)->set("");
    paramStore.resetModified();
  }
  static std::string value(const char* key) { return paramStore.find(key)->displayText(); }
};

TEST_F(FormToParams, StoresKnownKeysDecodedAndSkipsTheRest) {
  auto request = requestWithForm(
      "sys_name=Box%2f1&__sys_contact=me+you&Zsys=1&unknown_key=3&9x=1&auth_name=%zz&sys_name=second");
  uint32_t bits = 0;
  EXPECT_EQ(request->applyFormToParams(nullptr, &bits), 4);
  EXPECT_EQ(value("sys_name"), "second");
  EXPECT_EQ(value("sys_contact"), "me you");
  EXPECT_EQ(value("auth_name"), "%zz");
}

TEST_F(FormToParams, GroupFieldsSetTheirBits) {
  auto request = requestWithForm("Port_3=on&Port_31=on&Port_32=on&Port_x=1&port_5=on&Port_0=on");
  uint32_t bits = 0xffff;
  EXPECT_EQ(request->applyFormToParams("Port_sel", &bits), 0);
  EXPECT_EQ(bits, (1u << 0) | (1u << 3) | (1u << 31));
}

TEST(RequestVariables, FirstDefinitionWinsAndMarksAreKept) {
  HttpRequest request(nullptr);
  request.setVariable("ErrMsg", "first <b>");
  request.setVariable("ErrMsg", "second");
  request.setMarkupVariable("Table", "<tr><td>1</td></tr>");
  request.setIndexedVariable("usb", 3, "third");
  request.printfVariable("Count#", "%d", 4);
  bool markup = true;
  EXPECT_STREQ(request.findVariable("ErrMsg", -1, &markup), "first <b>");
  EXPECT_FALSE(markup);
  EXPECT_STREQ(request.findVariable("Table", -1, &markup), "<tr><td>1</td></tr>");
  EXPECT_TRUE(markup);
  EXPECT_STREQ(request.findVariable("usb", 3), "third");
  EXPECT_EQ(request.findVariable("usb", 4), nullptr);
  EXPECT_EQ(request.findVariable("usb"), nullptr);
  EXPECT_EQ(request.lookupCount("Count"), 4);
  EXPECT_EQ(request.lookupCount("Nothing"), -1);
  EXPECT_EQ(request.findVariable("Missing"), nullptr);
  request.clearVariables();
  EXPECT_EQ(request.findVariable("ErrMsg"), nullptr);
}

TEST(RequestVariables, TheListGrowsForLargeValuesAndKeepsEveryByte) {
  HttpRequest request(nullptr);
  std::string big(20000, 'v');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = '\n';
  for (int i = 0; i < 5; ++i) request.setIndexedVariable("big", i, big.c_str());
  for (int i = 0; i < 5; ++i) {
    const char* value = request.findVariable(("big" + std::to_string(i)).c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, big);
  }
  request.setVariable("cut", "abcdef", 3);
  EXPECT_STREQ(request.findVariable("cut"), "abc");
  request.setVariable(nullptr, "x");
  request.setVariable("x", nullptr);
  request.setVariable("neg", "x", -1);
  EXPECT_EQ(request.findVariable("neg"), nullptr);
}

// Lookups among many names that share their beginnings, stored in no
// particular order: the first stored match wins, an indexed lookup takes
// the name itself or the name followed by a number equal to the index.
TEST(RequestVariables, LookupsAmongManySimilarNamesFindTheFirstStoredMatch) {
  HttpRequest request(nullptr);
  for (int i = 20; i >= 1; --i) request.setIndexedVariable("UTAB_prod_", i, ("prod " + std::to_string(i)).c_str());
  for (int i = 1; i <= 20; ++i) request.setIndexedVariable("UTAB_prodx_", i, "other");
  request.setVariable("UTAB_prod_7", "later copy");
  request.setVariable("UTAB_prod_007", "leading zeros");
  request.setVariable("UTAB_prod_99999999999999999999", "too large");
  request.setVariable("UTAB_prod_3x", "a letter after the number");
  request.setVariable("UTAB_prod_b", "a letter: number 0");
  request.setVariable("UTAB_pro", "shorter");
  request.setVariable("UTAB_prod", "the name alone");
  struct Case {
    const char* name;
    int index;
    const char* expected;  // null: none
  } cases[] = {
      {"UTAB_prod_", 7, "prod 7"},   // stored before its copy and the zero-led form
      {"UTAB_prod_", 20, "prod 20"},
      {"UTAB_prod_", 21, nullptr},
      {"UTAB_prod_", 0, "a letter: number 0"},
      {"UTAB_prod_", -1, nullptr},
      {"UTAB_prod_7", -1, "prod 7"},
      {"UTAB_prod_007", -1, "leading zeros"},
      {"UTAB_prod_3", -1, "prod 3"},
      {"UTAB_prod_3x", -1, "a letter after the number"},
      {"UTAB_prodx_", 2, "other"},
      {"UTAB_prod", -1, "the name alone"},
      {"UTAB_prod", 5, "the name alone"},  // the name itself, whatever the index
      {"UTAB_pro", 1, "shorter"},
      {"UTAB_pr", -1, nullptr},
      {"UTAB_prod_99999999999999999999", -1, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
    const char* got = request.findVariable(c.name, c.index);
    if (c.expected == nullptr)
      EXPECT_EQ(got, nullptr) << got;
    else
      EXPECT_STREQ(got, c.expected);
  }
}

// The same rule by walking every entry in storing order: the name itself,
// or for an indexed lookup the name followed by a letter or digit whose
// leading digits (none: 0) equal the index.
bool referenceMatch(const std::string& stored, const std::string& name, int index) {
  if (stored == name) return true;
  if (index < 0 || stored.size() <= name.size() || stored.compare(0, name.size(), name) != 0) return false;
  const std::string rest = stored.substr(name.size());
  if (std::isalnum(static_cast<unsigned char>(rest[0])) == 0) return false;
  const size_t digits = rest.find_first_not_of("0123456789");
  const std::string number = rest.substr(0, digits);
  const size_t significant = number.find_first_not_of('0');
  if (significant == std::string::npos) return index == 0;
  return number.size() - significant <= 9 && std::stol(number.substr(significant)) == index;
}

// Many names made of few parts (numbers with and without leading zeros,
// letters after them, very long numbers), stored in a shuffled order with
// lookups in between: every lookup agrees with the walk in storing order,
// also right after another store.
TEST(RequestVariables, LookupsAgreeWithAWalkInStoringOrder) {
  const std::vector<std::string> stems = {"T_", "T_a", "T", "T_ab", "U_"};
  const std::vector<std::string> tails = {"", "0", "1", "2", "7", "10", "12", "007", "3x", "b", "-1", "_",
                                          "99999999999999999999", "4096", "4097", "20", "2a"};
  std::vector<std::string> names;
  for (const std::string& stem : stems)
    for (const std::string& tail : tails) names.push_back(stem + tail);
  std::mt19937 random(34);
  HttpRequest request(nullptr);
  std::vector<std::pair<std::string, std::string>> stored;  // in storing order
  auto check = [&](const std::string& name, int index) {
    const char* expected = nullptr;
    for (const auto& entry : stored)
      if (referenceMatch(entry.first, name, index)) {
        expected = entry.second.c_str();
        break;
      }
    const char* got = request.findVariable(name.c_str(), index);
    if (expected == nullptr)
      EXPECT_EQ(got, nullptr) << name << " " << index << ": " << got;
    else
      EXPECT_STREQ(got, expected) << name << " " << index;
  };
  const std::vector<int> indices = {-1, 0, 1, 2, 3, 7, 10, 12, 20, 4096, 4097, 5000};
  for (int round = 0; round < 150; ++round) {
    const std::string& name = names[random() % names.size()];
    const std::string value = name + " #" + std::to_string(round);
    request.setVariable(name.c_str(), value.c_str());
    stored.emplace_back(name, value);
    for (int lookup = 0; lookup < 6; ++lookup)
      check(stems[random() % stems.size()], indices[random() % indices.size()]);
    check(names[random() % names.size()], -1);
  }
  for (const std::string& stem : stems)
    for (int index : indices) check(stem, index);
}

}  // namespace
