/*
 * Pins the catalogue texts and what traits make of them: the line layout, the number of keys and
 * getters, the version accessors, the sharing of parsed tables, the registry's entries and the
 * role bits. The tests build their own traits and run in any order. A trait has to be given its
 * catalogue with init before its getters or help are read, and init returns an error that tests
 * false on success. Adding or removing a property means changing the counts here too.
 */
#include "propkit/traits.h"

#include "propkit/role.h"

#include <gtest/gtest.h>

namespace {

TEST(Catalogues, Layout) {
  for (const auto text : {propkit::kNetaDeviceSpec, propkit::kNetbNodeSpec}) {
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string_view::npos);
    // In YAML a number sign after a space starts a comment and would cut a help text short.
    EXPECT_EQ(text.find('#'), std::string_view::npos);
    // Every line is an entry's first or one of its fields.
    for (std::size_t at = 0; at < text.size();) {
      // The final line feed ends the loop: the last search finds it at size() - 1, which moves the
      // position to size().
      const std::size_t end = text.find('\n', at);
      const std::string_view line = text.substr(at, end - at);
      bool known = false;
      // Only the start of a line is compared, including the space after the colon, so the order of
      // the fields within a row is not checked here.
      for (const char* head : {"- help: ", "- key: ", "  type: ", "  help: ", "  getter: ", "  setter: "})
        known = known || line.starts_with(head);
      EXPECT_TRUE(known) << line;
      at = end + 1;
    }
  }
  EXPECT_TRUE(propkit::kNetaDeviceSpec.starts_with("- help: A网设备属性\n- key: altitude\n  type: float64\n  help: 设备所在地海拔\n"));
  EXPECT_TRUE(propkit::kNetaDeviceSpec.ends_with("- key: wbNoise\n  type: int64\n  help: 宽带底噪\n  getter: wb_noise\n"));
  EXPECT_NE(propkit::kNetaDeviceSpec.find("- key: usersn\n  help: 设备编号（用户编辑）\n  getter: user_sn\n  setter: true\n"),
            std::string_view::npos);
  EXPECT_NE(propkit::kNetbNodeSpec.find("- key: online\n  type: bool\n  help: 是否在线\n  getter: online\n  setter: true\n"),
            std::string_view::npos);
}

// The table has an entry for every key, with an empty optional where the row names no getter: 25
// of the 44 are filled and 19 are empty. The leading help row adds no entry.
TEST(Catalogues, NetaDeviceTraitHas44KeysAnd25Getters) {
  propkit::NetaDeviceTrait t;
  ASSERT_FALSE(t.init(propkit::kNetaDeviceSpec));
  EXPECT_EQ(t.help(), "A网设备属性");
  ASSERT_NE(t.getters(), nullptr);
  EXPECT_EQ(t.getters()->size(), 44u);
  std::vector<std::string> withGetter;
  for (const auto& [k, g] : *t.getters())
    if (g) withGetter.push_back(k);
  EXPECT_EQ(withGetter.size(), 25u);
  for (const char* key : {"altitude", "diskCap", "nbCqi", "rawType", "swVer"})
    EXPECT_FALSE(t.getters()->at(key).has_value()) << key;
  // The getter's name can differ from the key, so neither can be derived from the other.
  EXPECT_EQ(t.getters()->at("uploadChannel")->name, "upload_via");
  EXPECT_TRUE(t.getters()->at("usersn")->set);
}

TEST(Catalogues, NetbNodeTrait) {
  propkit::NetbNodeTrait t;
  ASSERT_FALSE(t.init(propkit::kNetbNodeSpec));
  EXPECT_EQ(t.help(), "B网节点属性");
  EXPECT_EQ(t.getters()->size(), 23u);
}

TEST(Catalogues, VersionAccessorsReadText) {
  propkit::NetaDeviceTrait t;
  ASSERT_FALSE(t.init(propkit::kNetaDeviceSpec));
  t.props().m = {{"romVer", "1.2.3"}, {"appVer", "007"}};
  EXPECT_EQ(t.RomVer(), "1.2.3");
  // Text that looks like a number has to stay text: read as a number, 007 would lose its zeros.
  EXPECT_EQ(t.AppVer(), "007");
  // The catalogue lists pttVer with a getter, but no value is stored under it, so the accessor
  // gives empty text.
  EXPECT_EQ(t.PttVer(), "");
  EXPECT_EQ(t.RdtVer(), "");
}

TEST(Catalogues, SharedTablesBehaveAsFreshOnes) {
  // Traits of one catalogue share its parsed table; each keeps its own map.
  propkit::NetaDeviceTrait a, b;
  ASSERT_FALSE(a.init(propkit::kNetaDeviceSpec));
  ASSERT_FALSE(b.init(propkit::kNetaDeviceSpec));
  // Compares the two pointers, not the contents: both traits must use the very same table.
  EXPECT_EQ(a.getters(), b.getters());
  a.props().m["romVer"] = "1";
  EXPECT_TRUE(b.props().m.empty());
  // The same text from elsewhere is the same catalogue; a text that differs
  // by one byte is parsed on its own and behaves like it.
  propkit::Trait fromCopy;
  // The temporary string has another address, so the match has to be made by content.
  ASSERT_FALSE(fromCopy.init(std::string(propkit::kNetaDeviceSpec)));
  EXPECT_EQ(fromCopy.getters(), a.getters());
  propkit::Trait edited;
  // The new row can simply be appended because the catalogue ends in a line feed; 44 keys become
  // 45. The joined string is gone after this statement, so the results read below must not depend
  // on it.
  ASSERT_FALSE(edited.init(std::string(propkit::kNetaDeviceSpec) + "- key: extra\n"));
  EXPECT_EQ(edited.getters()->size(), 45u);
  EXPECT_EQ(edited.help(), a.help());
}

TEST(Registry, HoldsBothCatalogues) {
  const auto& r = propkit::TraitRegistry();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at("NetaDeviceTrait").Help, "A网设备属性");
  EXPECT_EQ(r.at("NetaDeviceTrait").Spec, propkit::kNetaDeviceSpec);
  EXPECT_EQ(r.at("NetbNodeTrait").Name, "NetbNodeTrait");
  EXPECT_EQ(r.at("NetbNodeTrait").Help, "B网节点属性");
}

// The two values are bits 40 and 46. Bit 47 has no caption and gives empty text, not an error.
TEST(Roles, BitsAndCaptions) {
  EXPECT_EQ(propkit::RoleAdmin, 0x10000000000ull);
  EXPECT_EQ(propkit::RoleCustomer, 0x400000000000ull);
  EXPECT_EQ(propkit::RoleCaption(propkit::RoleCameraAdmin), "相机管理员");
  EXPECT_EQ(propkit::RoleCaption(std::uint64_t{1} << 47), "");
  std::uint64_t all = 0;
  for (const auto& r : propkit::kRoles) all |= r.bit;
  // Holds when RoleAll contains every bit of the table; further bits in RoleAll would not fail it.
  EXPECT_EQ(all & propkit::RoleAll, all);
}

}  // namespace
