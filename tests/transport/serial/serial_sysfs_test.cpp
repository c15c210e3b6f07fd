/*
 * Tests the sysfs side of serial port listing: hex id parsing, first-line reading of attribute
 * files, the printed form of a port record, and the walk over a tty class directory. The walk
 * tests build a fake tree of real directories and relative symlinks, shaped like the kernel's,
 * under a temporary folder. They call list_ports_in on it and compare results sorted by name. One
 * last test lists the machine's real ports and checks only the shape of each entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial_sysfs.h"

namespace fs = std::filesystem;

namespace {

using serial_test::TempDir;

// Parent directories are created first, so one call can write a deep attribute path. The stream is
// a temporary, so it is flushed and closed at the end of the statement, before any read.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The target is stored as given. A relative target resolves from the link's own directory, not
// from the working directory.
void make_link(const std::string& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Directory iteration order is unspecified, so results are ordered by port_name before the tests
// index into them. For example, ttyACM0, ttyS0, ttyUSB0 become indexes 0, 1, 2.
std::vector<SerialInfo> sorted(std::vector<SerialInfo> v) {
    std::sort(v.begin(), v.end(), [](const SerialInfo& a, const SerialInfo& b) { return a.port_name < b.port_name; });
    return v;
}

// ---- parse_hex ----

TEST(ParseHexTest, Cases) {
    struct Case {
        const char* text;
        // On success, error stays default-constructed and is not checked.
        int value;  // -1: error
        SerialError error;
    };
    // These cases show parsing stopping at the first non-hex character ("12zz" gives 0x12),
    // leading space being accepted, and a "0x"/"0X" prefix in either case being skipped. Anything
    // above 0xFFFF, such as "10000", or negative is out of range.
    const Case cases[] = {
        {"ffff", 0xFFFF, {}},
        {"0403", 0x0403, {}},
        {"0x1A2b", 0x1A2B, {}},
        {"0X1a2B", 0x1A2B, {}},
        {"12zz", 0x12, {}},
        {" 2fe3", 0x2FE3, {}},
        {"0", 0, {}},
        {"10000", -1, SerialError::ValueOutOfRange},
        {"-1", -1, SerialError::ValueOutOfRange},
        {"fffffffffffffffffffffffff", -1, SerialError::ValueOutOfRange},
        {"", -1, SerialError::ParseError},
        {"xyz", -1, SerialError::ParseError},
        {"\n", -1, SerialError::ParseError},
    };
    for (const Case& c : cases) {
        const auto r = detail::parse_hex(c.text);
        if (c.value >= 0) {
            // ASSERT rather than EXPECT, so an empty result is never dereferenced. The text is
            // quoted to make whitespace visible.
            ASSERT_TRUE(r.has_value()) << '"' << c.text << '"';
            EXPECT_EQ(*r, c.value) << '"' << c.text << '"';
        } else {
            ASSERT_FALSE(r.has_value()) << '"' << c.text << '"';
            EXPECT_EQ(r.error(), c.error) << '"' << c.text << '"';
        }
    }
}

// ---- read_sys_file ----

TEST(ReadSysFileTest, FirstLineOnly) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* expected;
    };
    // Only the first newline ends the line. A carriage return and surrounding spaces are kept.
    const Case cases[] = {
        {"", ""},
        {"\n", ""},
        {"first\nsecond\n", "first"},
        {"no newline", "no newline"},
        {"crlf\r\n", "crlf\r"},
        {" padded  \n", " padded  "},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case gets its own file: f0, f1, and so on.
        const fs::path p = dir.path() / std::string("f").append(std::to_string(i++));
        write_file(p, c.content);
        EXPECT_EQ(detail::read_sys_file(p), c.expected) << '"' << c.content << '"';
    }
    EXPECT_EQ(detail::read_sys_file(dir.path() / "missing"), "");
    EXPECT_EQ(detail::read_sys_file(dir.path()), "");  // a directory reads as nothing
}

// ---- operator<< ----

TEST(SerialInfoPrintTest, OneLineWithLowerCaseHexIdsAndDecimalAfterwards) {
    // Expects product_id 0x0001 printed as 0x1, with no zero padding. The trailing 255 in decimal
    // checks that the stream's hex mode does not leak out.
    const SerialInfo info{"/dev/ttyUSB0", "USB Serial Device", 0x2fe3, 0x0001, "SN1", "Maker"};
    std::ostringstream os;
    os << info << ' ' << 255;
    EXPECT_EQ(os.str(),
              "SerialPortInfo{port_name: \"/dev/ttyUSB0\", description: \"USB Serial Device\", "
              "vendor_id: 0x2fe3, product_id: 0x1, serial_number: \"SN1\", manufacturer: \"Maker\"} 255");
}

// ---- the walk over a fake sysfs tree ----

class FakeSysfs : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "sys"; }
    fs::path tty() const { return root() / "class" / "tty"; }
    fs::path devices() const { return root() / "devices"; }

    void usb_device(const std::string& dev, const std::string& vid, const std::string& pid,
                    const char* serial = nullptr, const char* manufacturer = nullptr) {
        const fs::path d = devices() / "pci0000:00" / "usb1" / dev;
        write_file(d / "idVendor", vid);
        write_file(d / "idProduct", pid);
        if (serial) write_file(d / "serial", serial);
        if (manufacturer) write_file(d / "manufacturer", manufacturer);
    }
    // A tty whose device is a directory below a USB device (interface, then port).
    void usb_tty(const std::string& name, const std::string& dev) {
        // For ttyUSB0 on 1-1 this is "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0". The link sits in
        // sys/class/tty/ttyUSB0, so three ".." steps reach sys.
        const std::string rel = "pci0000:00/usb1/" + dev + "/" + dev + ":1.0/" + name;
        fs::create_directories(devices() / rel);
        make_link("../../../devices/" + rel, tty() / name / "device");
    }
    // An on-board port laid out as the kernel does: the class entry is itself a link into the
    // device tree, and "device" points back at the platform device.
    void onboard_tty(const std::string& name) {
        const fs::path platform = devices() / "platform" / ("serial8250-" + name);
        fs::create_directories(platform / "tty" / name);
        // From .../serial8250-ttyS0/tty/ttyS0, three ".." steps reach platform, so the link
        // resolves back to the platform device directory.
        make_link("../../../serial8250-" + name, platform / "tty" / name / "device");
        // The link lives in sys/class/tty, so two ".." steps reach sys.
        make_link("../../devices/platform/serial8250-" + name + "/tty/" + name, tty() / name);
    }

    TempDir dir_;
};

TEST_F(FakeSysfs, MissingClassDirectoryGivesEmptyList) {
    // The walk is given a directory that does not exist and must return an empty list rather than
    // fail.
    EXPECT_TRUE(detail::list_ports_in(root() / "class" / "tty").empty());
}

TEST_F(FakeSysfs, ListsUsbAndOnboardPortsAndSkipsTheRest) {
    usb_device("1-1", "0403\n", "6001\n", "A10K\n", "FTDI\n");
    usb_tty("ttyUSB0", "1-1");
    usb_device("1-2", "2fe3\n", "514e\n");  // no serial, no manufacturer
    usb_tty("ttyACM0", "1-2");
    onboard_tty("ttyS0");
    fs::create_directories(tty() / "tty0");                                          // no device link
    make_link("../../../devices/gone", tty() / "ttyGONE" / "device");                // dangling
    fs::create_directories(tty() / "ttyDIR" / "device");                             // not a link
    fs::create_directories(devices() / "virtual" / "misc" / "ptmxdev");
    make_link("../../../devices/virtual/misc/ptmxdev", tty() / "ptmx" / "device");  // virtual

    // Of the eight class entries, only the two USB ports and the on-board port may appear.
    const auto ports = sorted(detail::list_ports_in(tty()));
    ASSERT_EQ(ports.size(), 3u);

    EXPECT_EQ(ports[0].port_name, "/dev/ttyACM0");
    EXPECT_EQ(ports[0].description, "USB Serial Device");
    EXPECT_EQ(ports[0].vendor_id, 0x2fe3);
    EXPECT_EQ(ports[0].product_id, 0x514e);
    EXPECT_EQ(ports[0].serial_number, "");
    EXPECT_EQ(ports[0].manufacturer, "");

    EXPECT_EQ(ports[1].port_name, "/dev/ttyS0");
    // The on-board port has no ids, so the description is built from its name and the ids stay 0.
    EXPECT_EQ(ports[1].description, "On-board UART (ttyS0)");
    EXPECT_EQ(ports[1].vendor_id, 0);
    EXPECT_EQ(ports[1].product_id, 0);
    EXPECT_EQ(ports[1].serial_number, "");
    EXPECT_EQ(ports[1].manufacturer, "");

    EXPECT_EQ(ports[2].port_name, "/dev/ttyUSB0");
    EXPECT_EQ(ports[2].description, "USB Serial Device");
    EXPECT_EQ(ports[2].vendor_id, 0x0403);
    EXPECT_EQ(ports[2].product_id, 0x6001);
    EXPECT_EQ(ports[2].serial_number, "A10K");
    EXPECT_EQ(ports[2].manufacturer, "FTDI");
}

// A malformed id ends the whole walk: the ports met before it are returned, it and the later ones
// are missing.
TEST_F(FakeSysfs, BadIdEndsTheWalk) {
    struct Case {
        const char* vid;
        const char* pid;  // null: no idProduct file
    };
    // The cases are a non-hex vid, an out-of-range vid, an empty vid, and a missing idProduct
    // file.
    const Case cases[] = {{"zz\n", "6001\n"}, {"10000\n", "6001\n"}, {"", "6001\n"}, {"0403\n", nullptr}};
    for (const Case& c : cases) {
        // Each case starts from an empty tree.
        fs::remove_all(root());
        for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4"}) onboard_tty(name);
        const fs::path d = devices() / "pci0000:00" / "usb1" / "3-1";
        write_file(d / "idVendor", c.vid);
        if (c.pid) write_file(d / "idProduct", c.pid);
        usb_tty("ttyUSB9", "3-1");

        std::vector<std::string> expected;
        // The expected list is taken from the directory's own iteration order up to ttyUSB9, so
        // the test relies on the walk visiting entries in that same order.
        for (const auto& e : fs::directory_iterator(tty())) {
            const std::string name = e.path().filename().string();
            if (name == "ttyUSB9") break;
            expected.push_back("/dev/" + name);
        }
        std::vector<std::string> got;
        for (const SerialInfo& p : detail::list_ports_in(tty())) got.push_back(p.port_name);
        EXPECT_EQ(got, expected) << "vid=\"" << c.vid << '"';
    }
}

TEST(SerialListPortsTest, ListsOnlyDeviceNodesOfThisMachine) {
    for (const SerialInfo& p : Serial::list_ports()) {
        // rfind at position 0 is a prefix test for "/dev/". With no ports on the machine, the loop
        // checks nothing.
        EXPECT_EQ(p.port_name.rfind("/dev/", 0), 0u) << p.port_name;
        EXPECT_FALSE(p.description.empty());
    }
}

}  // namespace
