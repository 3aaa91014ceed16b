/*
 * Checks the rules for skill identities of the form @publisher/name, for who may use which
 * publisher, and for the aliases a skill may take. The functions return a Status or a result, and
 * the tests compare the complete message, so the tables also settle which rule speaks first when
 * an input breaks several. The rules build on each other: publisher, trust and alias checks refuse
 * a malformed identity with the message of ValidateIdentity, and directory aliases must meet the
 * general alias rules besides their own.
 */
#include "install/skilltree/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::skilltree {
namespace {

// A Status tests true when it holds an error, so success becomes the empty string and one expected
// text per row covers both outcomes.
std::string Msg(const Status& s) { return s ? s.Message() : ""; }

// The pattern as the error messages quote it. The tests do not match with it, so a change to the
// pattern in the code shows up here as a different message.
const std::string kPat = "^@[a-z0-9][a-z0-9._-]*/[a-z0-9][a-z0-9._-]*$";

struct Case {
  std::string in;
  std::string want;
};

TEST(IdentityTest, ValidateIdentity) {
  // The limit applies to each segment, not to the whole identity: 64 bytes pass on either side of
  // the slash and 65 fail.
  const std::string n64(64, 'n'), n65(65, 'n');
  // The pattern is tested first, so prog~1 is refused for its tilde there. Names that fit the
  // pattern can still fail: "tool." for its last dot, and "con.tool" because Windows reserves a
  // device name even with an extension. A trailing newline does not slip past the end of the
  // pattern and is shown escaped in the message.
  std::vector<Case> cases = {
      {"@acme/tool", ""},
      {"@a/b", ""},
      {"@acme-co/tool_v2.1", ""},
      {"@acme/Tool", "identity.invalid: identity \"@acme/Tool\" does not match " + kPat},
      {"acme/tool", "identity.invalid: identity \"acme/tool\" does not match " + kPat},
      {"@.acme/tool", "identity.invalid: identity \"@.acme/tool\" does not match " + kPat},
      {"@acme/_tool", "identity.invalid: identity \"@acme/_tool\" does not match " + kPat},
      {"@acme/-tool", "identity.invalid: identity \"@acme/-tool\" does not match " + kPat},
      {"@acme/a/b", "identity.invalid: identity \"@acme/a/b\" does not match " + kPat},
      {"@acme/tool\n", "identity.invalid: identity \"@acme/tool\\n\" does not match " + kPat},
      {"@acme", "identity.invalid: identity \"@acme\" does not match " + kPat},
      {"", "identity.invalid: identity \"\" does not match " + kPat},
      {"@acme/" + n64, ""},
      {"@" + n64 + "/x", ""},
      {"@acme/" + n65,
       "identity.invalid: identity \"@acme/" + n65 + "\" segment \"" + n65 + "\" exceeds 64 bytes"},
      {"@" + n65 + "/x",
       "identity.invalid: identity \"@" + n65 + "/x\" segment \"" + n65 + "\" exceeds 64 bytes"},
      {"@acme/tool.",
       "identity.invalid: identity \"@acme/tool.\" segment \"tool.\" ends with a "
       "space or dot"},
      {"@acme/con",
       "identity.invalid: identity \"@acme/con\" segment \"con\" is a Windows "
       "reserved device name"},
      {"@acme/con.tool",
       "identity.invalid: identity \"@acme/con.tool\" segment \"con.tool\" is a "
       "Windows reserved device name"},
      {"@nul/x",
       "identity.invalid: identity \"@nul/x\" segment \"nul\" is a Windows reserved "
       "device name"},
      {"@acme/prog~1", "identity.invalid: identity \"@acme/prog~1\" does not match " + kPat},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(ValidateIdentity(c.in)), c.want) << c.in;

  // Splitting does not validate. A leading @ is dropped if there is one, and the cut is at the
  // first slash, so "@a/b/c" gives a and b/c, while a text without a slash gives an empty second
  // part.
  EXPECT_EQ(SplitIdentity("@acme/tool"), std::make_pair(std::string("acme"), std::string("tool")));
  EXPECT_EQ(SplitIdentity("acme"), std::make_pair(std::string("acme"), std::string()));
  EXPECT_EQ(SplitIdentity("@a/b/c"), std::make_pair(std::string("a"), std::string("b/c")));
}

TEST(IdentityTest, KitIdentity) {
  auto r = KitIdentity("zv-review");
  ASSERT_TRUE(r.ok());
  // The zv- prefix is exchanged for the publisher, while Folder keeps the directory name
  // unchanged.
  EXPECT_EQ(r->Identity, "@zolvane/review");
  EXPECT_EQ(r->Folder, "zv-review");
  // The prefix is there, but nothing follows it, so the identity built from it ends in a slash and
  // fails the pattern.
  EXPECT_EQ(Msg(KitIdentity("zv-").error()),
            "identity.invalid: identity \"@zolvane/\" does not match " + kPat);
  // The prefix is compared with case, so Zv- does not count.
  EXPECT_EQ(Msg(KitIdentity("Zv-review").error()),
            "identity.invalid: kit skill directory \"Zv-review\" does not start with \"zv-\"");
  EXPECT_EQ(Msg(KitIdentity("review").error()),
            "identity.invalid: kit skill directory \"review\" does not start with \"zv-\"");
  // The dash belongs to the prefix; zv alone is not enough.
  EXPECT_EQ(Msg(KitIdentity("zv").error()),
            "identity.invalid: kit skill directory \"zv\" does not start with \"zv-\"");
  // Here the prefix is accepted and the capital R is found afterwards, when the finished identity
  // is validated.
  EXPECT_EQ(Msg(KitIdentity("zv-Review").error()),
            "identity.invalid: identity \"@zolvane/Review\" does not match " + kPat);
}

TEST(IdentityTest, PublishersAndProviders) {
  struct P {
    std::string id, provider, want;
  };
  // The rule works in both directions: the kit provider must use the reserved publisher, and the
  // other known providers must not. Provider names are compared with case, so "Kit" is unknown.
  std::vector<P> cases = {
      {"@acme/x", "kit",
       "identity.invalid: kit content must use the \"zolvane\" publisher, not \"@acme/x\""},
      {"@zolvane/x", "vendra",
       "identity.reserved_publisher: provider \"vendra\" cannot use the reserved publisher of "
       "\"@zolvane/x\""},
      {"@zolvane/x", "local",
       "identity.reserved_publisher: provider \"local\" cannot use the reserved publisher of "
       "\"@zolvane/x\""},
      {"@zolvane/x", "kit", ""},
      {"@acme/x", "vendra", ""},
      {"@acme/x", "git", ""},
      {"@acme/x", "local", ""},
      // An unknown provider is refused before the identity is parsed.
      {"not an identity", "ftp",
       "identity.invalid: unknown source provider \"ftp\" for \"not an identity\""},
      {"@acme/x", "Kit", "identity.invalid: unknown source provider \"Kit\" for \"@acme/x\""},
      {"@Acme/x", "vendra", "identity.invalid: identity \"@Acme/x\" does not match " + kPat},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Msg(CheckPublisher(c.id, c.provider)), c.want) << c.id << " " << c.provider;
  // Without the provider test, an unknown provider reaches the publisher rules.
  EXPECT_EQ(Msg(CheckPublisherRule("@acme/x", "ftp")), "");
}

TEST(IdentityTest, TrustLabels) {
  struct T {
    std::string id, provider, origin, want;  // want: label or full error
  };
  // The origin counts for kit content alone: there, remote-signed gives signed-kit, local-dev
  // gives local-unverified, and other values are an error. With another provider the same
  // remote-signed gives no more than local-unverified, so a source cannot raise its label by
  // naming an origin. The publisher rules come before the label is chosen.
  std::vector<T> cases = {
      {"@zolvane/x", "kit", "remote-signed", "signed-kit"},
      {"@zolvane/x", "kit", "local-dev", "local-unverified"},
      {"@zolvane/x", "kit", "mirror",
       "identity.invalid: unknown kit origin \"mirror\" for \"@zolvane/x\""},
      {"@zolvane/x", "kit", "", "identity.invalid: unknown kit origin \"\" for \"@zolvane/x\""},
      {"@acme/x", "vendra", "remote-signed", "local-unverified"},
      {"@acme/x", "vendra", "anything", "local-unverified"},
      {"@acme/x", "git", "", "local-unverified"},
      {"@acme/x", "kit", "remote-signed",
       "identity.invalid: kit content must use the \"zolvane\" publisher, not \"@acme/x\""},
      {"@zolvane/x", "vendra", "",
       "identity.reserved_publisher: provider \"vendra\" cannot use the reserved publisher of "
       "\"@zolvane/x\""},
      {"bad", "nope", "", "identity.invalid: unknown source provider \"nope\" for \"bad\""},
  };
  for (const auto& c : cases) {
    auto r = Trust(c.id, c.provider, c.origin);
    // Label and error text share one column, so a row fails both when an error is missing and when
    // one is not expected.
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want)
        << c.id << " " << c.provider << " " << c.origin;
  }
}

TEST(IdentityTest, AliasShapes) {
  // The two sides of the length limit: 128 characters pass, 129 do not.
  const std::string a128(128, 'a'), a129(129, 'a');
  // Non-ASCII text is reported before length, as the row with 200 x and an accented letter shows.
  // A leading slash is accepted just for the /ns:cmd form, so /ns/cmd:x fails. Each part between
  // slashes or colons needs a letter or digit: in "a:-" the first part has one and the second does
  // not.
  std::vector<Case> cases = {
      {"tool", ""},
      {"team/tool", ""},
      {"ns:cmd", ""},
      {"/ns:cmd", ""},
      {"$tool", ""},
      {"a.b_c-d", ""},
      {a128, ""},
      {a129, "identity.invalid: alias \"" + a129 + "\" is not 1 to 128 characters"},
      {"", "identity.invalid: alias \"\" is not 1 to 128 characters"},
      {"a b", "identity.invalid: alias \"a b\" contains ' '"},
      {"a\tb", "identity.invalid: alias \"a\\tb\" contains '\\t'"},
      {"it's", "identity.invalid: alias \"it's\" contains '\\''"},
      {"a\\b", "identity.invalid: alias \"a\\\\b\" contains '\\\\'"},
      {"caf\xC3\xA9", "identity.invalid: alias \"caf\xC3\xA9\" contains a non-ASCII character"},
      {std::string(200, 'x') + "\xC3\xA9", "identity.invalid: alias \"" + std::string(200, 'x') +
                                               "\xC3\xA9\" contains a non-ASCII character"},
      {"/cmd",
       "identity.invalid: alias \"/cmd\" starts with \"/\" but is not a native "
       "namespace:command form"},
      {"/ns/cmd:x",
       "identity.invalid: alias \"/ns/cmd:x\" starts with \"/\" but is not a native "
       "namespace:command form"},
      {"/",
       "identity.invalid: alias \"/\" starts with \"/\" but is not a native "
       "namespace:command form"},
      {"a//b", "identity.invalid: alias \"a//b\" has an empty, \".\" or \"..\" segment"},
      {"a/./b", "identity.invalid: alias \"a/./b\" has an empty, \".\" or \"..\" segment"},
      {"a/", "identity.invalid: alias \"a/\" has an empty, \".\" or \"..\" segment"},
      {"a/../b", "identity.invalid: alias \"a/../b\" has an empty, \".\" or \"..\" segment"},
      {"a::b", "identity.invalid: alias \"a::b\" has a \":\" without text on both sides"},
      {":a", "identity.invalid: alias \":a\" has a \":\" without text on both sides"},
      {"/ns:", "identity.invalid: alias \"/ns:\" has a \":\" without text on both sides"},
      {"a:-",
       "identity.invalid: alias \"a:-\" has a segment or \":\"-separated part without an "
       "ASCII letter or digit"},
      {"-",
       "identity.invalid: alias \"-\" has a segment or \":\"-separated part without an ASCII "
       "letter or digit"},
      {"a/$$",
       "identity.invalid: alias \"a/$$\" has a segment or \":\"-separated part without an "
       "ASCII letter or digit"},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(CheckAlias("@acme/x", c.in)), c.want) << c.in;
  // An invalid identity is reported before anything about its alias.
  EXPECT_EQ(Msg(CheckAlias("@acme/X", "a b")),
            "identity.invalid: identity \"@acme/X\" does not match " + kPat);
}

TEST(IdentityTest, ReservedAliases) {
  // Case and leading $ or / characters do not hide the prefix, and it is also found after a slash:
  // in "a/$zv:y" the segment $zv:y loses its $ and then starts with zv:.
  for (std::string a : {"zv-tool", "ZV:review", "/zv:review", "$zv-tool", "team/zv-x", "Zv-Tool",
                        "$$ZV-x", "a/$zv:y"}) {
    EXPECT_EQ(Msg(CheckAlias("@acme/x", a)),
              "identity.reserved_alias: alias \"" + a +
                  "\" is reserved for \"@zolvane\" identities, not \"@acme/x\"")
        << a;
    // The same aliases are open to the reserved publisher, so it is the owner that decides and not
    // the shape of the alias.
    EXPECT_EQ(Msg(CheckAlias("@zolvane/x", a)), "") << a;
  }
  // Near misses that stay free: the prefix must open a segment and be followed by a dash or colon.
  // In "team:zv-x" it comes after a colon, which does not start a new segment, and "zv" has
  // nothing after it.
  for (std::string a : {"team:zv-x", "tool-zv", "zvtool", "zv", "z-v"})
    EXPECT_EQ(Msg(CheckAlias("@acme/x", a)), "") << a;
}

TEST(IdentityTest, DirectoryAliases) {
  // These aliases become directory names, so the rules are stricter: /ns:cmd passes as an alias
  // above and is refused here. "CON" is reserved in capitals too. PROGRA~1 and zv-tool fail with
  // the messages of the general alias check, which shows that it is applied as well.
  std::vector<Case> cases = {
      {"review", ""},
      {"my-tool.v2", ""},
      {"a:b",
       "identity.invalid: directory alias \"a:b\" is not one segment without \":\" or \"$\""},
      {"a/b",
       "identity.invalid: directory alias \"a/b\" is not one segment without \":\" or \"$\""},
      {"$a", "identity.invalid: directory alias \"$a\" is not one segment without \":\" or \"$\""},
      {"CON", "identity.invalid: directory alias \"CON\" is a Windows reserved device name"},
      {"name.", "identity.invalid: directory alias \"name.\" ends with a space or dot"},
      {"PROGRA~1", "identity.invalid: alias \"PROGRA~1\" contains '~'"},
      {".zv-tmp.x",
       "identity.invalid: directory alias \".zv-tmp.x\" starts with the reserved "
       "temporary-file prefix .zv-tmp."},
      {"zv-tool",
       "identity.reserved_alias: alias \"zv-tool\" is reserved for \"@zolvane\" "
       "identities, not \"@acme/x\""},
      {"/ns:cmd",
       "identity.invalid: directory alias \"/ns:cmd\" is not one segment without \":\" "
       "or \"$\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(CheckDirectoryAlias("@acme/x", c.in)), c.want) << c.in;
  // The reserved prefix depends on the owner here too: the alias just refused for @acme/x is
  // accepted for the reserved publisher.
  EXPECT_EQ(Msg(CheckDirectoryAlias("@zolvane/x", "zv-tool")), "");
}

}  // namespace
}  // namespace zv::skilltree
