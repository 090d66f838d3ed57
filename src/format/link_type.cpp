/*
 * Maps the link type numbers of capture files to names for people and to the LinkType values the
 * program decodes. Two constant tables serve this, and they are independent: a number can have a
 * name and still not be decodable. The name table is sorted and searched by halving, while the
 * much shorter decoding table is scanned from the front, where the order of entries decides which
 * number stands for a link type. Compile-time checks guard what each search relies on, so a bad
 * edit to either table stops the build.
 */
#include "format/link_type.hpp"

#include <algorithm>
#include <iterator>

namespace qps {

namespace {

// One row of the name table. The value is the search key, so a new row belongs at its place in
// numeric order, not at the end or beside a related name.
struct NamedLinkType {
  std::uint32_t value;
  LinkTypeName name;
};

// The names capture tools give link types, by file value, in order. Raw IP
// has three values and one name.
constexpr NamedLinkType LINK_TYPE_NAMES[] = {
    {0, {"NULL", "BSD loopback"}},
    {1, {"EN10MB", "Ethernet"}},
    {6, {"IEEE802", "Token ring"}},
    {7, {"ARCNET", "BSD ARCNET"}},
    {8, {"SLIP", "SLIP"}},
    {9, {"PPP", "PPP"}},
    {10, {"FDDI", "FDDI"}},
    {LINKTYPE_RAW_LIBRARY, {"RAW", "Raw IP"}},
    {LINKTYPE_RAW_OPENBSD, {"RAW", "Raw IP"}},
    {50, {"PPP_SERIAL", "PPP over serial"}},
    {51, {"PPP_ETHER", "PPPoE"}},
    {99, {"SYMANTEC_FIREWALL", "Symantec Firewall"}},
    {100, {"ATM_RFC1483", "RFC 1483 LLC-encapsulated ATM"}},
    {101, {"RAW", "Raw IP"}},
    {102, {"SLIP_BSDOS", "BSD/OS SLIP"}},
    {103, {"PPP_BSDOS", "BSD/OS PPP"}},
    {104, {"C_HDLC", "Cisco HDLC"}},
    {105, {"IEEE802_11", "802.11"}},
    {106, {"ATM_CLIP", "Linux Classical IP over ATM"}},
    {107, {"FRELAY", "Frame Relay"}},
    {108, {"LOOP", "OpenBSD loopback"}},
    {109, {"ENC", "OpenBSD encapsulated IP"}},
    {113, {"LINUX_SLL", "Linux cooked v1"}},
    {114, {"LTALK", "Localtalk"}},
    {117, {"PFLOG", "OpenBSD pflog file"}},
    {119, {"PRISM_HEADER", "802.11 plus Prism header"}},
    {122, {"IP_OVER_FC", "RFC 2625 IP-over-Fibre Channel"}},
    {123, {"SUNATM", "Sun raw ATM"}},
    {127, {"IEEE802_11_RADIO", "802.11 plus radiotap header"}},
    {129, {"ARCNET_LINUX", "Linux ARCNET"}},
    {130, {"JUNIPER_MLPPP", "Juniper Multi-Link PPP"}},
    {131, {"JUNIPER_MLFR", "Juniper Multi-Link Frame Relay"}},
    {132, {"JUNIPER_ES", "Juniper Encryption Services PIC"}},
    {133, {"JUNIPER_GGSN", "Juniper GGSN PIC"}},
    {134, {"JUNIPER_MFR", "Juniper FRF.16 Frame Relay"}},
    {135, {"JUNIPER_ATM2", "Juniper ATM2 PIC"}},
    {136, {"JUNIPER_SERVICES", "Juniper Advanced Services PIC"}},
    {137, {"JUNIPER_ATM1", "Juniper ATM1 PIC"}},
    {138, {"APPLE_IP_OVER_IEEE1394", "Apple IP-over-IEEE 1394"}},
    {139, {"MTP2_WITH_PHDR", "SS7 MTP2 with Pseudo-header"}},
    {140, {"MTP2", "SS7 MTP2"}},
    {141, {"MTP3", "SS7 MTP3"}},
    {142, {"SCCP", "SS7 SCCP"}},
    {143, {"DOCSIS", "DOCSIS"}},
    {144, {"LINUX_IRDA", "Linux IrDA"}},
    {163, {"IEEE802_11_RADIO_AVS", "802.11 plus AVS radio information header"}},
    {164, {"JUNIPER_MONITOR", "Juniper Passive Monitor PIC"}},
    {165, {"BACNET_MS_TP", "BACnet MS/TP"}},
    {166, {"PPP_PPPD", "PPP for pppd, with direction flag"}},
    {167, {"JUNIPER_PPPOE", "Juniper PPPoE"}},
    {168, {"JUNIPER_PPPOE_ATM", "Juniper PPPoE/ATM"}},
    {169, {"GPRS_LLC", "GPRS LLC"}},
    {170, {"GPF_T", "GPF-T"}},
    {171, {"GPF_F", "GPF-F"}},
    {174, {"JUNIPER_PIC_PEER", "Juniper PIC Peer"}},
    {175, {"ERF_ETH", "Ethernet with Endace ERF header"}},
    {176, {"ERF_POS", "Packet-over-SONET with Endace ERF header"}},
    {177, {"LINUX_LAPD", "Linux vISDN LAPD"}},
    {178, {"JUNIPER_ETHER", "Juniper Ethernet"}},
    {179, {"JUNIPER_PPP", "Juniper PPP"}},
    {180, {"JUNIPER_FRELAY", "Juniper Frame Relay"}},
    {181, {"JUNIPER_CHDLC", "Juniper C-HDLC"}},
    {182, {"MFR", "FRF.16 Frame Relay"}},
    {183, {"JUNIPER_VP", "Juniper Voice PIC"}},
    {184, {"A429", "Arinc 429"}},
    {185, {"A653_ICM", "Arinc 653 Interpartition Communication"}},
    {186, {"USB_FREEBSD", "USB with FreeBSD header"}},
    {187, {"BLUETOOTH_HCI_H4", "Bluetooth HCI UART transport layer"}},
    {188, {"IEEE802_16_MAC_CPS", "IEEE 802.16 MAC Common Part Sublayer"}},
    {189, {"USB_LINUX", "USB with Linux header"}},
    {190, {"CAN20B", "Controller Area Network (CAN) v. 2.0B"}},
    {191, {"IEEE802_15_4_LINUX", "IEEE 802.15.4 with Linux padding"}},
    {192, {"PPI", "Per-Packet Information"}},
    {193,
     {"IEEE802_16_MAC_CPS_RADIO", "IEEE 802.16 MAC Common Part Sublayer plus radiotap header"}},
    {194, {"JUNIPER_ISM", "Juniper Integrated Service Module"}},
    {195, {"IEEE802_15_4", "IEEE 802.15.4 with FCS"}},
    {196, {"SITA", "SITA pseudo-header"}},
    {197, {"ERF", "Endace ERF header"}},
    {198, {"RAIF1", "Ethernet with u10 Networks pseudo-header"}},
    {199, {"IPMB_KONTRON", "IPMB with Kontron pseudo-header"}},
    {200, {"JUNIPER_ST", "Juniper Secure Tunnel"}},
    {201, {"BLUETOOTH_HCI_H4_WITH_PHDR", "Bluetooth HCI UART transport layer plus pseudo-header"}},
    {202, {"AX25_KISS", "AX.25 with KISS header"}},
    {209, {"IPMB_LINUX", "IPMB with Linux/Pigeon Point pseudo-header"}},
    {215, {"IEEE802_15_4_NONASK_PHY", "IEEE 802.15.4 with non-ASK PHY data"}},
    {216, {"LINUX_EVDEV", "Linux evdev events"}},
    {219, {"MPLS", "MPLS with label as link-layer header"}},
    {220, {"USB_LINUX_MMAPPED", "USB with padded Linux header"}},
    {221, {"DECT", "DECT"}},
    {222, {"AOS", "AOS Space Data Link protocol"}},
    {223, {"WIHART", "Wireless HART"}},
    {224, {"FC_2", "Fibre Channel FC-2"}},
    {225, {"FC_2_WITH_FRAME_DELIMS", "Fibre Channel FC-2 with frame delimiters"}},
    {226, {"IPNET", "Solaris ipnet"}},
    {227, {"CAN_SOCKETCAN", "CAN-bus with SocketCAN headers"}},
    {228, {"IPV4", "Raw IPv4"}},
    {229, {"IPV6", "Raw IPv6"}},
    {230, {"IEEE802_15_4_NOFCS", "IEEE 802.15.4 without FCS"}},
    {231, {"DBUS", "D-Bus"}},
    {232, {"JUNIPER_VS", "Juniper Virtual Server"}},
    {233, {"JUNIPER_SRX_E2E", "Juniper SRX E2E"}},
    {234, {"JUNIPER_FIBRECHANNEL", "Juniper Fibre Channel"}},
    {235, {"DVB_CI", "DVB-CI"}},
    {236, {"MUX27010", "MUX27010"}},
    {237, {"STANAG_5066_D_PDU", "STANAG 5066 D_PDUs"}},
    {238, {"JUNIPER_ATM_CEMIC", "Juniper ATM CEMIC"}},
    {239, {"NFLOG", "Linux netfilter log messages"}},
    {240, {"NETANALYZER", "Ethernet with Hilscher netANALYZER pseudo-header"}},
    {241,
     {"NETANALYZER_TRANSPARENT",
      "Ethernet with Hilscher netANALYZER pseudo-header and with preamble and SFD"}},
    {242, {"IPOIB", "RFC 4391 IP-over-Infiniband"}},
    {243, {"MPEG_2_TS", "MPEG-2 transport stream"}},
    {244, {"NG40", "ng40 protocol tester Iub/Iur"}},
    {245, {"NFC_LLCP", "NFC LLCP PDUs with pseudo-header"}},
    {246, {"PFSYNC", "Packet filter state syncing"}},
    {247, {"INFINIBAND", "InfiniBand"}},
    {248, {"SCTP", "SCTP"}},
    {249, {"USBPCAP", "USB with USBPcap header"}},
    {250, {"RTAC_SERIAL", "Schweitzer Engineering Laboratories RTAC packets"}},
    {251, {"BLUETOOTH_LE_LL", "Bluetooth Low Energy air interface"}},
    {253, {"NETLINK", "Linux netlink"}},
    {254, {"BLUETOOTH_LINUX_MONITOR", "Bluetooth Linux Monitor"}},
    {255, {"BLUETOOTH_BREDR_BB", "Bluetooth Basic Rate/Enhanced Data Rate baseband packets"}},
    {256, {"BLUETOOTH_LE_LL_WITH_PHDR", "Bluetooth Low Energy air interface with pseudo-header"}},
    {257, {"PROFIBUS_DL", "PROFIBUS data link layer"}},
    {258, {"PKTAP", "Apple DLT_PKTAP"}},
    {259, {"EPON", "Ethernet with 802.3 Clause 65 EPON preamble"}},
    {260, {"IPMI_HPM_2", "IPMI trace packets"}},
    {261, {"ZWAVE_R1_R2", "Z-Wave RF profile R1 and R2 packets"}},
    {262, {"ZWAVE_R3", "Z-Wave RF profile R3 packets"}},
    {263,
     {"WATTSTOPPER_DLM",
      "WattStopper Digital Lighting Management (DLM) and Legrand Nitoo Open protocol"}},
    {264, {"ISO_14443", "ISO 14443 messages"}},
    {265, {"RDS", "IEC 62106 Radio Data System groups"}},
    {266, {"USB_DARWIN", "USB with Darwin header"}},
    {267, {"OPENFLOW", "OpenBSD DLT_OPENFLOW"}},
    {268, {"SDLC", "IBM SDLC frames"}},
    {269, {"TI_LLN_SNIFFER", "TI LLN sniffer frames"}},
    {271, {"VSOCK", "Linux vsock"}},
    {272, {"NORDIC_BLE", "Nordic Semiconductor Bluetooth LE sniffer frames"}},
    {273, {"DOCSIS31_XRA31", "Excentis XRA-31 DOCSIS 3.1 RF sniffer frames"}},
    {274, {"ETHERNET_MPACKET", "802.3br mPackets"}},
    {275, {"DISPLAYPORT_AUX", "DisplayPort AUX channel monitoring data"}},
    {276, {"LINUX_SLL2", "Linux cooked v2"}},
    {278, {"OPENVIZSLA", "OpenVizsla USB"}},
    {279, {"EBHSCR", "Elektrobit High Speed Capture and Replay (EBHSCR)"}},
    {280, {"VPP_DISPATCH", "VPP graph dispatch tracer"}},
    {281, {"DSA_TAG_BRCM", "Broadcom tag"}},
    {282, {"DSA_TAG_BRCM_PREPEND", "Broadcom tag (prepended)"}},
    {283, {"IEEE802_15_4_TAP", "IEEE 802.15.4 with pseudo-header"}},
    {284, {"DSA_TAG_DSA", "Marvell DSA"}},
    {285, {"DSA_TAG_EDSA", "Marvell EDSA"}},
    {286, {"ELEE", "ELEE lawful intercept packets"}},
    {287, {"Z_WAVE_SERIAL", "Z-Wave serial frames between host and chip"}},
    {288, {"USB_2_0", "USB 2.0/1.1/1.0 as transmitted over the cable"}},
    {289, {"ATSC_ALP", "ATSC Link-Layer Protocol packets"}},
};

// Tells whether the values rise strictly from row to row. Comparing with >= also refuses equal
// neighbours, because a search for a value listed twice would only ever reach the first of its
// rows. Gaps are fine: 276 followed by 278 passes, a second 276 does not.
constexpr bool sorted_by_value() {
  for (std::size_t i = 1; i < std::size(LINK_TYPE_NAMES); ++i) {
    if (LINK_TYPE_NAMES[i - 1].value >= LINK_TYPE_NAMES[i].value) return false;
  }
  return true;
}
// link_type_name's binary search gives wrong answers on an unsorted table without any other sign,
// so the order is proved when compiling. This also holds the two named raw IP constants to their
// place between 10 and 50.
static_assert(sorted_by_value());

// One pairing of a file value with the link type it decodes to. Several values may share a link
// type, as the three raw IP ones do, so the mapping back to a value has to choose among them.
struct DecodedLinkType {
  std::uint32_t value;
  LinkType link;
};

// The first value of each link type is the one a file should carry.
constexpr DecodedLinkType DECODED[] = {
    {LINKTYPE_NULL, LinkType::Null},
    {LINKTYPE_LOOP, LinkType::Loop},
    {LINKTYPE_ETHERNET, LinkType::Ethernet},
    {LINKTYPE_LINUX_SLL, LinkType::LinuxCooked},
    {LINKTYPE_LINUX_SLL2, LinkType::LinuxCooked2},
    {LINKTYPE_RAW, LinkType::Raw},
    {LINKTYPE_RAW_LIBRARY, LinkType::Raw},
    {LINKTYPE_RAW_OPENBSD, LinkType::Raw},
    {LINKTYPE_IPV4, LinkType::RawIpv4},
    {LINKTYPE_IPV6, LinkType::RawIpv6},
};

// Looks for at least one DECODED entry for each member of DECODED_LINK_TYPES. It checks that
// direction only: which value an entry holds, and which entry of a link type comes first, remain
// for whoever edits the table to get right.
constexpr bool decodes_every_link_type() {
  for (const LinkType link : DECODED_LINK_TYPES) {
    if (std::none_of(std::begin(DECODED), std::end(DECODED),
                     [link](const DecodedLinkType& entry) { return entry.link == link; })) {
      return false;
    }
  }
  return true;
}
// A link type added to DECODED_LINK_TYPES without a table entry fails here, instead of reaching
// the fallback of linktype_value when the program runs.
static_assert(decodes_every_link_type());

}  // namespace

// Compares for equality with the whole argument, so it wants the link type alone. The last field
// of a classic file header can also carry frame check bits; split_linktype_field takes those off
// first. An empty result means that the number has no decoding here, not that it is an invalid
// link type.
std::optional<LinkType> decoded_link_type(std::uint32_t linktype) {
  for (const DecodedLinkType& entry : DECODED) {
    if (entry.value == linktype) return entry.link;
  }
  return std::nullopt;
}

// The reverse of decoded_link_type, but not an exact one where values share a link type.
// LINKTYPE_RAW_OPENBSD decodes to LinkType::Raw, and Raw gives back LINKTYPE_RAW, because the scan
// stops at the first entry. Moving entries within DECODED can therefore change the number
// returned.
std::uint32_t linktype_value(LinkType link) {
  for (const DecodedLinkType& entry : DECODED) {
    if (entry.link == link) return entry.value;
  }
  // Reached only for a link type that has no entry in DECODED, which the compile-time check rules
  // out for every member of DECODED_LINK_TYPES.
  return 0;
}

// Finds the name by binary search, which is why the rows must stay sorted by value. Like the
// decoding lookup it expects the bare link type: a header field of 0x14000001, Ethernet with frame
// check bits set, matches no row.
std::optional<LinkTypeName> link_type_name(std::uint32_t linktype) {
  const auto* end = std::end(LINK_TYPE_NAMES);
  // Stops at the first row whose value is not below the one sought, which may be a larger value or
  // the end of the table.
  const auto* found = std::lower_bound(
      std::begin(LINK_TYPE_NAMES), end, linktype,
      [](const NamedLinkType& entry, std::uint32_t value) { return entry.value < value; });
  // The end test has to come first, since there is no row to read at `end`. Searching for 277
  // stops at the row for 278 and fails the second test; searching for 300 runs to the end and
  // fails the first.
  if (found == end || found->value != linktype) return std::nullopt;
  return found->name;
}

// Gives text for any number, so callers need not handle a missing name: 1 becomes "EN10MB
// (Ethernet)" and 277 becomes "277 (unknown)". The number itself appears only in the unknown case,
// so the three raw IP values all read "RAW (Raw IP)" and cannot be told apart from this text.
std::string link_type_text(std::uint32_t linktype) {
  const std::optional<LinkTypeName> name = link_type_name(linktype);
  if (!name) return std::to_string(linktype) + " (unknown)";
  return std::string(name->name) + " (" + std::string(name->description) + ")";
}

}  // namespace qps
