// Card properties from udev, against a fake device tree: umockdev's testbed provides /sys (this
// binary runs under umockdev-wrapper, which preloads the library that redirects /sys and /dev).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <umockdev.h>

#include <tunra/xmalloc.h>

#include "modules/alsa/alsa-udev.h"
#include "modules/alsa/alsa-util.h"

namespace {

// Builds one fake sound device tree for the whole suite and checks what the card helpers read from
// it. The set-up adds the cards once through umockdev, and the tests then only read them, each
// filling a property list of its own, so the tests can run in any order. Cards are told apart by
// index alone: 0 and 1 are written out, and row i of the id table is card i + 2. Index 99 stands
// for a card that does not exist.
struct free_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};
using owned_str = std::unique_ptr<char, free_deleter>;

using props = std::vector<std::pair<std::string, std::string>>;

// The whole card set of these tests: card0 has everything, card1 little, and from card2 on one card
// per case of id reading and name unescaping.
const props card0 = {
    {"ID_PATH", "pci-0000:00:1b.0"},
    {"ID_ID", "pci-0x8086-0x0000"},
    {"ID_BUS", "pci"},
    {"ID_VENDOR_ID", "0x8086"},
    {"ID_VENDOR_FROM_DATABASE", "Intel Corporation"},
    {"ID_VENDOR_ENC", "Not\\x20taken"},
    {"ID_MODEL_ID", "0x0000"},
    {"ID_MODEL_ENC", "HDA\\x20Audio"},
    {"ID_MODEL", "HDA_Audio"},
    {"ID_SERIAL", "0123"},
    {"SOUND_CLASS", "modem"},
    {"SOUND_FORM_FACTOR", "internal"},
    {"SOUND_DESCRIPTION", "Front Panel"},
    {"TUNRA_PROFILE_SET", "extra.conf"},
    {"EMPTY", ""},
};
// No ID_PATH, no encoded or database names, one id that is zero and one that is not hexadecimal:
// what remains exercises the fallbacks and the keys that must stay unset.
const props card1 = {
    {"ID_VENDOR_ID", "0"},
    {"ID_VENDOR", "Plain_Vendor"},
    {"ID_MODEL_ID", "zz"},
};

struct id_case {
    const char *id;     // ID_VENDOR_ID, read as an id
    const char *hex;    // "device.vendor.id", or null when not set
    const char *enc;    // ID_VENDOR_ENC
    const char *name;   // "device.vendor.name"
};
// Ids: an optional 0x is dropped and at most the first four digits are kept, so "12345" gives
// "1234", and leading zeros stay. Names: only a lower-case \x with two hex digits is decoded, so
// \x41\x62c becomes A, b and a plain c. A doubled backslash does not start an escape, which leaves
// its x41 as it is.
const id_case id_cases[] = {
    {"8086", "8086", "\\x41", "A"},
    {"0x1d6b", "1d6b", "\\x41\\x62c", "Abc"},
    {"0x", nullptr, "\\xZZ", "\\xZZ"},
    {"12345", "1234", "\\x4g", "\\x4g"},
    {"0xnope", nullptr, "tail\\x4", "tail\\x4"},
    {"0xffff", "ffff", "a\\b\\\\x41", "a\\b\\\\x41"},
    {"0x0001", "0001", "\\X41", "\\X41"},
};

class AlsaUdev : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testbed = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        add_card(0, card0);
        add_card(1, card1);
        for (size_t i = 0; i < std::size(id_cases); i++)
            add_card((int) i + 2, {{"ID_VENDOR_ID", id_cases[i].id}, {"ID_VENDOR_ENC", id_cases[i].enc}});

        // card0's driver, as the kernel links it: device/driver/module -> .../module/<name>.
        char *root = umockdev_testbed_get_root_dir(testbed);
        // With the link made below, four steps up from this directory lead through device, card0
        // and devices to /sys, so the link names /sys/module/snd_hda_intel. Its last component is
        // the driver name expected later. No other card gets a driver directory, which makes card1
        // the case without a driver.
        std::string driver = std::string(root) + "/sys/devices/card0/device/driver";
        // The root string belongs to the caller; it can go now because the path above holds a
        // copy.
        g_free(root);
        ASSERT_EQ(g_mkdir_with_parents(driver.c_str(), 0755), 0);
        ASSERT_EQ(symlink("../../../../module/snd_hda_intel", (driver + "/module").c_str()), 0);
    }
    static void TearDownTestSuite() {
        if (testbed)
            g_object_unref(testbed);
    }

    // The sysfs name is "card" plus the index, and with a null parent the device lands directly in
    // /sys/devices, hence the "/devices/card0" the tests expect.
    static void add_card(int index, const props &p) {
        std::vector<gchar *> properties;
        for (const auto &[k, v] : p) {
            // umockdev takes one flat array of key, value, key, value. The pointers lead into the
            // strings of p, which outlive the call; the casts only satisfy the parameter type.
            properties.push_back(const_cast<gchar *>(k.c_str()));
            properties.push_back(const_cast<gchar *>(v.c_str()));
        }
        // The null ends the array; without it umockdev would read past the last pair.
        properties.push_back(nullptr);
        gchar *no_attributes[] = {nullptr};
        std::string name = "card" + std::to_string(index);
        gchar *path = umockdev_testbed_add_devicev(testbed, "sound", name.c_str(), nullptr,
                                                   no_attributes, properties.data());
        ASSERT_TRUE(path) << name;
        g_free(path);
    }

    static UMockdevTestbed *testbed;
};

UMockdevTestbed *AlsaUdev::testbed = nullptr;

// card0 carries competing sources on purpose. The vendor's database name wins over the encoded
// "Not taken"; the model has no database name, so its encoded form, decoded to "HDA Audio", wins
// over the plain "HDA_Audio".
TEST_F(AlsaUdev, CardPropertiesTakeTheFirstNonEmptySource) {
    tu_proplist *p = tu_proplist_new();
    ASSERT_EQ(tu_udev_get_info(0, p), 0);
    const struct {
        const char *key, *value;
    } expected[] = {
        {"device.bus_path", "pci-0000:00:1b.0"},
        {"sysfs.path", "/devices/card0"},
        {"udev.id", "pci-0x8086-0x0000"},
        {"device.bus", "pci"},
        {"device.vendor.id", "8086"},
        {"device.vendor.name", "Intel Corporation"},
        {"device.product.id", "0000"},
        {"device.product.name", "HDA Audio"},
        {"device.serial", "0123"},
        {"device.class", "modem"},
        {"device.form_factor", "internal"},
        {"device.description", "Front Panel"},
    };
    for (const auto &e : expected)
        EXPECT_STREQ(tu_proplist_gets(p, e.key), e.value) << e.key;
    tu_proplist_free(p);

    p = tu_proplist_new();
    ASSERT_EQ(tu_udev_get_info(1, p), 0);
    // Without ID_PATH the device's sysfs path serves as the bus path.
    EXPECT_STREQ(tu_proplist_gets(p, "device.bus_path"), "/devices/card1");
    EXPECT_FALSE(tu_proplist_contains(p, "device.vendor.id")); // a vendor id of 0 is none
    EXPECT_STREQ(tu_proplist_gets(p, "device.vendor.name"), "Plain_Vendor");
    // "zz" has no hex digits, so there is no id, and card1 has no source at all for a product
    // name.
    EXPECT_FALSE(tu_proplist_contains(p, "device.product.id"));
    EXPECT_FALSE(tu_proplist_contains(p, "device.product.name"));
    EXPECT_FALSE(tu_proplist_contains(p, "udev.id"));
    tu_proplist_free(p);
}

TEST_F(AlsaUdev, PropertiesAlreadyThereAreKept) {
    tu_proplist *p = tu_proplist_new();
    tu_proplist_sets(p, "device.description", "Mine");
    tu_proplist_sets(p, "device.vendor.id", "beef");
    ASSERT_EQ(tu_udev_get_info(0, p), 0);
    EXPECT_STREQ(tu_proplist_gets(p, "device.description"), "Mine");
    EXPECT_STREQ(tu_proplist_gets(p, "device.vendor.id"), "beef");
    // A key that was not set beforehand is still filled in, so the kept values do not stop the
    // rest.
    EXPECT_STREQ(tu_proplist_gets(p, "device.bus"), "pci");
    tu_proplist_free(p);
}

TEST_F(AlsaUdev, IdsAndEncodedNames) {
    for (size_t i = 0; i < std::size(id_cases); i++) {
        const id_case &c = id_cases[i];
        SCOPED_TRACE(std::string(c.id) + " / " + c.enc);
        tu_proplist *p = tu_proplist_new();
        // The offset must match the one in the suite's set-up, or a row is compared with another
        // row's card.
        ASSERT_EQ(tu_udev_get_info((int) i + 2, p), 0);
        if (c.hex)
            EXPECT_STREQ(tu_proplist_gets(p, "device.vendor.id"), c.hex);
        else
            EXPECT_FALSE(tu_proplist_contains(p, "device.vendor.id"));
        // Checked in rows without a readable id too: the name does not depend on the id.
        EXPECT_STREQ(tu_proplist_gets(p, "device.vendor.name"), c.name);
        tu_proplist_free(p);
    }
}

TEST_F(AlsaUdev, OneProperty) {
    owned_str v(tu_udev_get_property(0, "TUNRA_PROFILE_SET"));
    EXPECT_STREQ(v.get(), "extra.conf");
    // Empty, unknown and missing-card lookups all give null, so a caller cannot tell them apart.
    EXPECT_EQ(owned_str(tu_udev_get_property(0, "EMPTY")).get(), nullptr);
    EXPECT_EQ(owned_str(tu_udev_get_property(0, "NO_SUCH_PROPERTY")).get(), nullptr);
    EXPECT_EQ(owned_str(tu_udev_get_property(99, "ID_BUS")).get(), nullptr);

    tu_proplist *p = tu_proplist_new();
    EXPECT_EQ(tu_udev_get_info(99, p), -1);
    // A failed lookup must leave the list as it was, here empty.
    EXPECT_TRUE(tu_proplist_isempty(p));
    tu_proplist_free(p);
}

TEST_F(AlsaUdev, AlsaCardPropertiesIncludeTheDriverAndUdev) {
    owned_str driver(tu_alsa_get_driver_name(0));
    EXPECT_STREQ(driver.get(), "snd_hda_intel");
    EXPECT_EQ(owned_str(tu_alsa_get_driver_name(1)).get(), nullptr);

    tu_proplist *p = tu_proplist_new();
    tu_alsa_init_proplist_card(nullptr, p, 0);
    EXPECT_STREQ(tu_proplist_gets(p, "alsa.card"), "0");
    EXPECT_STREQ(tu_proplist_gets(p, "alsa.driver_name"), "snd_hda_intel");
    // This value exists only as a udev property, so finding it shows that the card helper also
    // pulls in the udev data.
    EXPECT_STREQ(tu_proplist_gets(p, "device.bus_path"), "pci-0000:00:1b.0");
    tu_proplist_free(p);
}

} // namespace
