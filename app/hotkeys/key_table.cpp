/*
 * Translates between the ways one key can be identified: its name, HID usage, logical id, Linux
 * input code, Windows scan code and Qt key code. One constant table holds a row per key, and two
 * smaller lists tie Qt key codes to rows by name. The first lookup that needs an index builds the
 * hash indexes over all three, and later lookups share them read-only. Native codes resolve to a
 * physical usage and Qt codes to a logical id; the row lookups then lead from either one to the
 * whole row. An unknown key gives a null pointer, an empty optional or empty text, so callers must
 * test the result.
 */
#include "app/hotkeys/key_table.h"

#include <QChar>
#include <QHash>
#include <Qt>

#include <array>

namespace tesselvoice {
namespace {

// Makes the logical id of a key that has no character of its own in the table by adding the
// physical usage to a fixed base. Distinct usages therefore give distinct ids, which keeps keys
// with the same output apart: the main 1 has the logical id '1', while numpad1 has the base plus
// 0x70059. Rows for character keys hold the character itself instead, with letters in lower case.
constexpr std::int64_t named(std::int64_t physical)
{
    return kNamedLogicalKeyBase + physical;
}

// Page 0x07 is the keyboard, 0x0C consumer controls (media, browser, launch keys), 0x01 the
// system's power keys; game-controller buttons use the button page 0x09 (buttons 1 to 16, then the
// lettered and shoulder buttons). Windows scan codes of keys that have no fixed one are 0.
constexpr std::array kRows = std::to_array<KeyTableRow>({
    {"space", ' ', 0x7002C, 57, 0x39},
    {"minus", '-', 0x7002D, 12, 0x0C},
    {"equal", '=', 0x7002E, 13, 0x0D},
    {"bracketLeft", '[', 0x7002F, 26, 0x1A},
    {"bracketRight", ']', 0x70030, 27, 0x1B},
    {"backslash", '\\', 0x70031, 43, 0x2B},
    {"semicolon", ';', 0x70033, 39, 0x27},
    {"quote", '"', 0x70034, 40, 0x28},
    {"backquote", '`', 0x70035, 41, 0x29},
    {"comma", ',', 0x70036, 51, 0x33},
    {"period", '.', 0x70037, 52, 0x34},
    {"slash", '/', 0x70038, 53, 0x35},
    {"digit1", '1', 0x7001E, 2, 0x02},
    {"digit2", '2', 0x7001F, 3, 0x03},
    {"digit3", '3', 0x70020, 4, 0x04},
    {"digit4", '4', 0x70021, 5, 0x05},
    {"digit5", '5', 0x70022, 6, 0x06},
    {"digit6", '6', 0x70023, 7, 0x07},
    {"digit7", '7', 0x70024, 8, 0x08},
    {"digit8", '8', 0x70025, 9, 0x09},
    {"digit9", '9', 0x70026, 10, 0x0A},
    {"digit0", '0', 0x70027, 11, 0x0B},
    {"keyA", 'a', 0x70004, 30, 0x1E},
    {"keyB", 'b', 0x70005, 48, 0x30},
    {"keyC", 'c', 0x70006, 46, 0x2E},
    {"keyD", 'd', 0x70007, 32, 0x20},
    {"keyE", 'e', 0x70008, 18, 0x12},
    {"keyF", 'f', 0x70009, 33, 0x21},
    {"keyG", 'g', 0x7000A, 34, 0x22},
    {"keyH", 'h', 0x7000B, 35, 0x23},
    {"keyI", 'i', 0x7000C, 23, 0x17},
    {"keyJ", 'j', 0x7000D, 36, 0x24},
    {"keyK", 'k', 0x7000E, 37, 0x25},
    {"keyL", 'l', 0x7000F, 38, 0x26},
    {"keyM", 'm', 0x70010, 50, 0x32},
    {"keyN", 'n', 0x70011, 49, 0x31},
    {"keyO", 'o', 0x70012, 24, 0x18},
    {"keyP", 'p', 0x70013, 25, 0x19},
    {"keyQ", 'q', 0x70014, 16, 0x10},
    {"keyR", 'r', 0x70015, 19, 0x13},
    {"keyS", 's', 0x70016, 31, 0x1F},
    {"keyT", 't', 0x70017, 20, 0x14},
    {"keyU", 'u', 0x70018, 22, 0x16},
    {"keyV", 'v', 0x70019, 47, 0x2F},
    {"keyW", 'w', 0x7001A, 17, 0x11},
    {"keyX", 'x', 0x7001B, 45, 0x2D},
    {"keyY", 'y', 0x7001C, 21, 0x15},
    {"keyZ", 'z', 0x7001D, 44, 0x2C},
    {"backspace", named(0x7002A), 0x7002A, 14, 0x0E},
    {"tab", named(0x7002B), 0x7002B, 15, 0x0F},
    {"enter", named(0x70028), 0x70028, 28, 0x1C},
    {"escape", named(0x70029), 0x70029, 1, 0x01},
    {"delete", named(0x7004C), 0x7004C, 111, 0x153},
    {"capsLock", named(0x70039), 0x70039, 58, 0x3A},
    {"numLock", named(0x70053), 0x70053, 69, 0x145},
    {"scrollLock", named(0x70047), 0x70047, 70, 0x46},
    {"arrowDown", named(0x70051), 0x70051, 108, 0x150},
    {"arrowLeft", named(0x70050), 0x70050, 105, 0x14B},
    {"arrowRight", named(0x7004F), 0x7004F, 106, 0x14D},
    {"arrowUp", named(0x70052), 0x70052, 103, 0x148},
    {"end", named(0x7004D), 0x7004D, 107, 0x14F},
    {"home", named(0x7004A), 0x7004A, 102, 0x147},
    {"pageDown", named(0x7004E), 0x7004E, 109, 0x151},
    {"pageUp", named(0x7004B), 0x7004B, 104, 0x149},
    {"insert", named(0x70049), 0x70049, 110, 0x152},
    {"printScreen", named(0x70046), 0x70046, 99, 0x137},
    {"pause", named(0x70048), 0x70048, 119, 0x45},
    {"contextMenu", named(0x70065), 0x70065, 127, 0x15D},
    {"f1", named(0x7003A), 0x7003A, 59, 0x3B},
    {"f2", named(0x7003B), 0x7003B, 60, 0x3C},
    {"f3", named(0x7003C), 0x7003C, 61, 0x3D},
    {"f4", named(0x7003D), 0x7003D, 62, 0x3E},
    {"f5", named(0x7003E), 0x7003E, 63, 0x3F},
    {"f6", named(0x7003F), 0x7003F, 64, 0x40},
    {"f7", named(0x70040), 0x70040, 65, 0x41},
    {"f8", named(0x70041), 0x70041, 66, 0x42},
    {"f9", named(0x70042), 0x70042, 67, 0x43},
    {"f10", named(0x70043), 0x70043, 68, 0x44},
    {"f11", named(0x70044), 0x70044, 87, 0x57},
    {"f12", named(0x70045), 0x70045, 88, 0x58},
    {"f13", named(0x70068), 0x70068, 183, 0x64},
    {"f14", named(0x70069), 0x70069, 184, 0x65},
    {"f15", named(0x7006A), 0x7006A, 185, 0x66},
    {"f16", named(0x7006B), 0x7006B, 186, 0x67},
    {"f17", named(0x7006C), 0x7006C, 187, 0x68},
    {"f18", named(0x7006D), 0x7006D, 188, 0x69},
    {"f19", named(0x7006E), 0x7006E, 189, 0x6A},
    {"f20", named(0x7006F), 0x7006F, 190, 0x6B},
    {"f21", named(0x70070), 0x70070, 191, 0x6C},
    {"f22", named(0x70071), 0x70071, 192, 0x6D},
    {"f23", named(0x70072), 0x70072, 193, 0x6E},
    {"f24", named(0x70073), 0x70073, 194, 0x76},
    {"numpad1", named(0x70059), 0x70059, 79, 0x4F},
    {"numpad2", named(0x7005A), 0x7005A, 80, 0x50},
    {"numpad3", named(0x7005B), 0x7005B, 81, 0x51},
    {"numpad4", named(0x7005C), 0x7005C, 75, 0x4B},
    {"numpad5", named(0x7005D), 0x7005D, 76, 0x4C},
    {"numpad6", named(0x7005E), 0x7005E, 77, 0x4D},
    {"numpad7", named(0x7005F), 0x7005F, 71, 0x47},
    {"numpad8", named(0x70060), 0x70060, 72, 0x48},
    {"numpad9", named(0x70061), 0x70061, 73, 0x49},
    {"numpad0", named(0x70062), 0x70062, 82, 0x52},
    {"numpadDecimal", named(0x70063), 0x70063, 83, 0x53},
    {"numpadDivide", named(0x70054), 0x70054, 98, 0x135},
    {"numpadMultiply", named(0x70055), 0x70055, 55, 0x37},
    {"numpadSubtract", named(0x70056), 0x70056, 74, 0x4A},
    {"numpadAdd", named(0x70057), 0x70057, 78, 0x4E},
    {"numpadEnter", named(0x70058), 0x70058, 96, 0x11C},
    {"numpadEqual", named(0x70067), 0x70067, 117, 0x59},
    {"numpadComma", named(0x70085), 0x70085, 121, 0x7E},
    {"numpadParenLeft", named(0x700B6), 0x700B6, 179, 0},
    {"numpadParenRight", named(0x700B7), 0x700B7, 180, 0},
    {"numpadBackspace", named(0x700BB), 0x700BB, 0, 0},
    {"numpadMemoryStore", named(0x700D0), 0x700D0, 0, 0},
    {"numpadMemoryRecall", named(0x700D1), 0x700D1, 0, 0},
    {"numpadMemoryClear", named(0x700D2), 0x700D2, 0, 0},
    {"numpadMemoryAdd", named(0x700D3), 0x700D3, 0, 0},
    {"numpadMemorySubtract", named(0x700D4), 0x700D4, 0, 0},
    {"numpadClear", named(0x700D8), 0x700D8, 0, 0},
    {"numpadClearEntry", named(0x700D9), 0x700D9, 0, 0},
    {"controlLeft", named(0x700E0), 0x700E0, 29, 0x1D},
    {"shiftLeft", named(0x700E1), 0x700E1, 42, 0x2A},
    {"altLeft", named(0x700E2), 0x700E2, 56, 0x38},
    {"metaLeft", named(0x700E3), 0x700E3, 125, 0x15B},
    {"controlRight", named(0x700E4), 0x700E4, 97, 0x11D},
    {"shiftRight", named(0x700E5), 0x700E5, 54, 0x36},
    {"altRight", named(0x700E6), 0x700E6, 100, 0x138},
    {"metaRight", named(0x700E7), 0x700E7, 126, 0x15C},
    {"intlBackslash", named(0x70064), 0x70064, 86, 0x56},
    {"intlRo", named(0x70087), 0x70087, 89, 0x73},
    {"intlYen", named(0x70089), 0x70089, 124, 0x7D},
    {"kanaMode", named(0x70088), 0x70088, 93, 0x70},
    {"convert", named(0x7008A), 0x7008A, 92, 0x79},
    {"nonConvert", named(0x7008B), 0x7008B, 94, 0x7B},
    {"lang1", named(0x70090), 0x70090, 122, 0x72},
    {"lang2", named(0x70091), 0x70091, 123, 0x71},
    {"lang3", named(0x70092), 0x70092, 90, 0},
    {"lang4", named(0x70093), 0x70093, 91, 0},
    {"lang5", named(0x70094), 0x70094, 85, 0},
    {"open", named(0x70074), 0x70074, 134, 0},
    {"help", named(0x70075), 0x70075, 138, 0},
    {"props", named(0x70076), 0x70076, 130, 0},
    {"select", named(0x70077), 0x70077, 353, 0},
    {"stop", named(0x70078), 0x70078, 128, 0},
    {"again", named(0x70079), 0x70079, 129, 0},
    {"undo", named(0x7007A), 0x7007A, 131, 0},
    {"cut", named(0x7007B), 0x7007B, 137, 0},
    {"copy", named(0x7007C), 0x7007C, 133, 0},
    {"paste", named(0x7007D), 0x7007D, 135, 0},
    {"find", named(0x7007E), 0x7007E, 136, 0},
    {"power", named(0x70066), 0x70066, 116, 0x15E},
    {"sleep", named(0x10082), 0x10082, 142, 0x15F},
    {"wakeUp", named(0x10083), 0x10083, 143, 0x163},
    {"audioVolumeMute", named(0x7007F), 0x7007F, 113, 0x120},
    {"audioVolumeUp", named(0x70080), 0x70080, 115, 0x130},
    {"audioVolumeDown", named(0x70081), 0x70081, 114, 0x12E},
    {"mediaPlay", named(0xC00B0), 0xC00B0, 207, 0},
    {"mediaPause", named(0xC00B1), 0xC00B1, 201, 0},
    {"mediaRecord", named(0xC00B2), 0xC00B2, 167, 0},
    {"mediaFastForward", named(0xC00B3), 0xC00B3, 208, 0},
    {"mediaRewind", named(0xC00B4), 0xC00B4, 168, 0},
    {"mediaTrackNext", named(0xC00B5), 0xC00B5, 163, 0x119},
    {"mediaTrackPrevious", named(0xC00B6), 0xC00B6, 165, 0x110},
    {"mediaStop", named(0xC00B7), 0xC00B7, 166, 0x124},
    {"eject", named(0xC00B8), 0xC00B8, 161, 0},
    {"mediaPlayPause", named(0xC00CD), 0xC00CD, 164, 0x122},
    {"mediaSelect", named(0xC0183), 0xC0183, 226, 0x16D},
    {"brightnessUp", named(0xC006F), 0xC006F, 225, 0},
    {"brightnessDown", named(0xC0070), 0xC0070, 224, 0},
    {"launchMail", named(0xC018A), 0xC018A, 155, 0x16C},
    {"launchControlPanel", named(0xC019F), 0xC019F, 579, 0},
    {"launchAssistant", named(0xC01CB), 0xC01CB, 583, 0},
    {"launchScreenSaver", named(0xC01B1), 0xC01B1, 581, 0},
    {"launchPhone", named(0xC008C), 0xC008C, 169, 0},
    {"launchCalendar", named(0xC018E), 0xC018E, 397, 0},
    {"launchContacts", named(0xC018D), 0xC018D, 429, 0},
    {"launchApp1", named(0xC0194), 0xC0194, 157, 0x16B},
    {"launchApp2", named(0xC0192), 0xC0192, 140, 0x121},
    {"launchWordProcessor", named(0xC0184), 0xC0184, 421, 0},
    {"launchSpreadsheet", named(0xC0186), 0xC0186, 423, 0},
    {"browserSearch", named(0xC0221), 0xC0221, 217, 0x165},
    {"browserHome", named(0xC0223), 0xC0223, 172, 0x132},
    {"browserBack", named(0xC0224), 0xC0224, 158, 0x16A},
    {"browserForward", named(0xC0225), 0xC0225, 159, 0x169},
    {"browserStop", named(0xC0226), 0xC0226, 0, 0x168},
    {"browserRefresh", named(0xC0227), 0xC0227, 173, 0x167},
    {"browserFavorites", named(0xC022A), 0xC022A, 156, 0x166},
    {"newKey", named(0xC0201), 0xC0201, 181, 0},
    {"close", named(0xC0203), 0xC0203, 206, 0},
    {"save", named(0xC0207), 0xC0207, 234, 0},
    {"print", named(0xC0208), 0xC0208, 210, 0},
    {"redo", named(0xC0279), 0xC0279, 182, 0},
    {"zoomIn", named(0xC022D), 0xC022D, 418, 0},
    {"zoomOut", named(0xC022E), 0xC022E, 419, 0},
    {"zoomToggle", named(0xC0232), 0xC0232, 0, 0},
    {"mailReply", named(0xC0289), 0xC0289, 232, 0},
    {"mailForward", named(0xC028B), 0xC028B, 233, 0},
    {"mailSend", named(0xC028C), 0xC028C, 231, 0},
    {"spellCheck", named(0xC01AB), 0xC01AB, 432, 0},
    {"showAllWindows", named(0xC029F), 0xC029F, 120, 0},
    {"gameButton1", named(0x90001), 0x90001, 0, 0},
    {"gameButton2", named(0x90002), 0x90002, 0, 0},
    {"gameButton3", named(0x90003), 0x90003, 0, 0},
    {"gameButton4", named(0x90004), 0x90004, 0, 0},
    {"gameButton5", named(0x90005), 0x90005, 0, 0},
    {"gameButton6", named(0x90006), 0x90006, 0, 0},
    {"gameButton7", named(0x90007), 0x90007, 0, 0},
    {"gameButton8", named(0x90008), 0x90008, 0, 0},
    {"gameButton9", named(0x90009), 0x90009, 0, 0},
    {"gameButton10", named(0x9000A), 0x9000A, 0, 0},
    {"gameButton11", named(0x9000B), 0x9000B, 0, 0},
    {"gameButton12", named(0x9000C), 0x9000C, 0, 0},
    {"gameButton13", named(0x9000D), 0x9000D, 0, 0},
    {"gameButton14", named(0x9000E), 0x9000E, 0, 0},
    {"gameButton15", named(0x9000F), 0x9000F, 0, 0},
    {"gameButton16", named(0x90010), 0x90010, 0, 0},
    {"gameButtonA", named(0x90011), 0x90011, 304, 0},
    {"gameButtonB", named(0x90012), 0x90012, 305, 0},
    {"gameButtonC", named(0x90013), 0x90013, 306, 0},
    {"gameButtonX", named(0x90014), 0x90014, 307, 0},
    {"gameButtonY", named(0x90015), 0x90015, 308, 0},
    {"gameButtonZ", named(0x90016), 0x90016, 309, 0},
    {"gameButtonLeft1", named(0x90017), 0x90017, 310, 0},
    {"gameButtonRight1", named(0x90018), 0x90018, 311, 0},
    {"gameButtonLeft2", named(0x90019), 0x90019, 312, 0},
    {"gameButtonRight2", named(0x9001A), 0x9001A, 313, 0},
    {"gameButtonSelect", named(0x9001B), 0x9001B, 314, 0},
    {"gameButtonStart", named(0x9001C), 0x9001C, 315, 0},
    {"gameButtonMode", named(0x9001D), 0x9001D, 316, 0},
    {"gameButtonThumbLeft", named(0x9001E), 0x9001E, 317, 0},
    {"gameButtonThumbRight", named(0x9001F), 0x9001F, 318, 0},
});

// Qt's key codes of the keys that produce no character, by the row they stand for. A modifier is
// not here: Qt gives no side, and the physical key tells it.
struct QtKeyName {
    // The code as Qt reports it, without modifier bits. It becomes the hash key, so listing one
    // code twice would leave just the later entry in effect.
    int qtKey;
    // Must match the name of a row in kRows exactly, including case, because the index builder
    // dereferences the row it finds under this name.
    const char* name;
};
// Several Qt codes may share a row: Key_Tab and Key_Backtab both give "tab", so Shift+Tab is still
// the tab key, and Key_Calculator and Key_Launch1 both give "launchApp2". F1 to F24 are left out
// because logicalKeyFromQtKey computes their names.
constexpr std::array kQtNamedKeys = std::to_array<QtKeyName>({
    {Qt::Key_Backspace, "backspace"},
    {Qt::Key_Tab, "tab"},
    {Qt::Key_Backtab, "tab"},
    {Qt::Key_Return, "enter"},
    {Qt::Key_Enter, "numpadEnter"},
    {Qt::Key_Escape, "escape"},
    {Qt::Key_Delete, "delete"},
    {Qt::Key_CapsLock, "capsLock"},
    {Qt::Key_NumLock, "numLock"},
    {Qt::Key_ScrollLock, "scrollLock"},
    {Qt::Key_Down, "arrowDown"},
    {Qt::Key_Left, "arrowLeft"},
    {Qt::Key_Right, "arrowRight"},
    {Qt::Key_Up, "arrowUp"},
    {Qt::Key_End, "end"},
    {Qt::Key_Home, "home"},
    {Qt::Key_PageDown, "pageDown"},
    {Qt::Key_PageUp, "pageUp"},
    {Qt::Key_Insert, "insert"},
    {Qt::Key_Print, "printScreen"},
    {Qt::Key_Pause, "pause"},
    {Qt::Key_Menu, "contextMenu"},
    {Qt::Key_Clear, "numpadClear"},
    {Qt::Key_Henkan, "convert"},
    {Qt::Key_Muhenkan, "nonConvert"},
    {Qt::Key_Hiragana_Katakana, "kanaMode"},
    {Qt::Key_Hangul, "lang1"},
    {Qt::Key_Hangul_Hanja, "lang2"},
    {Qt::Key_Zenkaku_Hankaku, "lang5"},
    {Qt::Key_Open, "open"},
    {Qt::Key_Help, "help"},
    {Qt::Key_Select, "select"},
    {Qt::Key_Stop, "browserStop"},
    {Qt::Key_Cut, "cut"},
    {Qt::Key_Copy, "copy"},
    {Qt::Key_Paste, "paste"},
    {Qt::Key_Find, "find"},
    {Qt::Key_PowerOff, "power"},
    {Qt::Key_Sleep, "sleep"},
    {Qt::Key_WakeUp, "wakeUp"},
    {Qt::Key_VolumeMute, "audioVolumeMute"},
    {Qt::Key_VolumeUp, "audioVolumeUp"},
    {Qt::Key_VolumeDown, "audioVolumeDown"},
    {Qt::Key_MediaPlay, "mediaPlay"},
    {Qt::Key_MediaPause, "mediaPause"},
    {Qt::Key_MediaRecord, "mediaRecord"},
    {Qt::Key_MediaNext, "mediaTrackNext"},
    {Qt::Key_MediaPrevious, "mediaTrackPrevious"},
    {Qt::Key_MediaStop, "mediaStop"},
    {Qt::Key_Eject, "eject"},
    {Qt::Key_MediaTogglePlayPause, "mediaPlayPause"},
    {Qt::Key_LaunchMedia, "mediaSelect"},
    {Qt::Key_MonBrightnessUp, "brightnessUp"},
    {Qt::Key_MonBrightnessDown, "brightnessDown"},
    {Qt::Key_LaunchMail, "launchMail"},
    {Qt::Key_ScreenSaver, "launchScreenSaver"},
    {Qt::Key_Phone, "launchPhone"},
    {Qt::Key_Calendar, "launchCalendar"},
    {Qt::Key_Launch0, "launchApp1"},
    {Qt::Key_Calculator, "launchApp2"},
    {Qt::Key_Launch1, "launchApp2"},
    {Qt::Key_Word, "launchWordProcessor"},
    {Qt::Key_Excel, "launchSpreadsheet"},
    {Qt::Key_Search, "browserSearch"},
    {Qt::Key_HomePage, "browserHome"},
    {Qt::Key_Back, "browserBack"},
    {Qt::Key_Forward, "browserForward"},
    {Qt::Key_Refresh, "browserRefresh"},
    {Qt::Key_Favorites, "browserFavorites"},
    {Qt::Key_New, "newKey"},
    {Qt::Key_Close, "close"},
    {Qt::Key_Save, "save"},
    {Qt::Key_Printer, "print"},
    {Qt::Key_Redo, "redo"},
    {Qt::Key_Undo, "undo"},
    {Qt::Key_ZoomIn, "zoomIn"},
    {Qt::Key_ZoomOut, "zoomOut"},
    {Qt::Key_Reply, "mailReply"},
    {Qt::Key_MailForward, "mailForward"},
    {Qt::Key_Send, "mailSend"},
    {Qt::Key_Spell, "spellCheck"},
});

// The keypad's keys as Qt reports them: the character, with the keypad modifier.
struct KeypadKey {
    // The same code that the main key reports, such as Qt::Key_1 for both 1 keys. It identifies a
    // keypad key only together with the caller's keypad flag, which is why these entries are kept
    // apart from kQtNamedKeys.
    int qtKey;
    // Needs an exact match among the row names, under the same rule as the names in kQtNamedKeys.
    const char* name;
};
// Consulted before the other Qt mappings when the keypad flag is set. A code absent here, such as
// Key_Home from a keypad with Num Lock off, falls through to kQtNamedKeys and gets the id of the
// ordinary key.
constexpr std::array kQtKeypadKeys = std::to_array<KeypadKey>({
    {Qt::Key_0, "numpad0"},
    {Qt::Key_1, "numpad1"},
    {Qt::Key_2, "numpad2"},
    {Qt::Key_3, "numpad3"},
    {Qt::Key_4, "numpad4"},
    {Qt::Key_5, "numpad5"},
    {Qt::Key_6, "numpad6"},
    {Qt::Key_7, "numpad7"},
    {Qt::Key_8, "numpad8"},
    {Qt::Key_9, "numpad9"},
    {Qt::Key_Period, "numpadDecimal"},
    {Qt::Key_Comma, "numpadComma"},
    {Qt::Key_Slash, "numpadDivide"},
    {Qt::Key_Asterisk, "numpadMultiply"},
    {Qt::Key_Minus, "numpadSubtract"},
    {Qt::Key_Plus, "numpadAdd"},
    {Qt::Key_Equal, "numpadEqual"},
    {Qt::Key_ParenLeft, "numpadParenLeft"},
    {Qt::Key_ParenRight, "numpadParenRight"},
    {Qt::Key_Enter, "numpadEnter"},
});

// The lookup tables derived from the constant arrays. The row pointers refer to elements of kRows,
// which has static storage, so they stay valid for the whole run and nobody owns or frees them.
struct Indexes {
    QHash<std::int64_t, const KeyTableRow*> byPhysical;
    // Keyed by the character for character keys and by the base-plus-usage id for the others.
    QHash<std::int64_t, const KeyTableRow*> byLogical;
    QHash<QString, const KeyTableRow*> byName;
    // From a Linux input event code to a physical usage. The keys are the raw kernel codes, so an
    // X11 key code must have its offset of 8 removed before the lookup.
    QHash<std::uint32_t, std::int64_t> byEvdev;
    // From a Windows scan code to a physical usage. Keys with the extended prefix carry 0x100 in
    // the code, so right control is 0x11D and left control is 0x1D.
    QHash<std::uint32_t, std::int64_t> byWindows;
    // From a Qt key code to a logical id rather than to a row, since Qt's code tells what the key
    // means and not where it sits.
    QHash<int, std::int64_t> qtNamed;
    // Same shape as qtNamed, but valid only for events that come from the keypad: here Key_1 leads
    // to the id of numpad1, not to the character '1'.
    QHash<int, std::int64_t> qtKeypad;
};

// Gives access to the single shared set of indexes, built on the first call. The initialisation of
// a function-local static runs once even when several threads arrive together, and nothing changes
// the tables afterwards, so lookups need no lock.
const Indexes& indexes()
{
    static const Indexes built = [] {
        Indexes index;
        // The loop variable has to be a reference: the indexes store &row, and with a copy they
        // would keep the address of a loop local that is gone after each pass. QHash::insert
        // replaces an existing value, so if two rows shared a code the later row would win.
        for (const auto& row : kRows) {
            index.byPhysical.insert(row.physical, &row);
            index.byLogical.insert(row.logical, &row);
            index.byName.insert(QString::fromLatin1(row.name), &row);
            // Zero means that the row has no such code. Without this test those rows would
            // overwrite one another under key 0, and a code of 0 would resolve to an arbitrary key
            // such as the last game button without a code.
            if (row.evdev != 0)
                index.byEvdev.insert(row.evdev, row.physical);
            // Tested separately from the evdev code because a row can have one without the other:
            // "browserStop" has evdev 0 but Windows code 0x168, while "mediaPlay" has evdev 207
            // and no Windows code.
            if (row.windows != 0)
                index.byWindows.insert(row.windows, row.physical);
        }
        // This has to follow the row loop, because it resolves names through byName. The pointer
        // that value() returns is dereferenced at once, so a name without a row would be a null
        // dereference during the first lookup; adding or renaming an entry means keeping both
        // arrays in step.
        for (const auto& key : kQtNamedKeys)
            index.qtNamed.insert(key.qtKey, index.byName.value(QString::fromLatin1(key.name))->logical);
        // Resolved in the same way, with the same need for each name to exist. Key_Enter is in
        // both lists and gives "numpadEnter" in either case, so the main Enter key is the one that
        // arrives as Key_Return.
        for (const auto& key : kQtKeypadKeys)
            index.qtKeypad.insert(key.qtKey, index.byName.value(QString::fromLatin1(key.name))->logical);
        return index;
    }();
    return built;
}

} // namespace

// Exposes the rows in the order they are written, as a view without a copy. The span refers to
// static storage, so it may be kept.
std::span<const KeyTableRow> keyTable()
{
    return kRows;
}

// Finds a row by its full usage value, page included: keyG is 0x7000A, not 0x0A. Returns null for
// a usage that has no row; a non-null result points into the constant table and must not be
// deleted.
const KeyTableRow* keyRowByPhysical(std::int64_t physical)
{
    return indexes().byPhysical.value(physical, nullptr);
}

// Finds a row by logical id, or returns null. Letters are stored in lower case, so 'g' finds keyG;
// an id that comes from logicalKeyFromQtKey is already folded that way. Some valid ids have no
// row, for example a character such as '!' that no row lists.
const KeyTableRow* keyRowByLogical(std::int64_t logical)
{
    return indexes().byLogical.value(logical, nullptr);
}

// The match is exact and case-sensitive: "keyG" finds a row and "KeyG" does not. The view is
// turned into a QString because that is the key type of the index.
const KeyTableRow* keyRowByName(QStringView name)
{
    return indexes().byName.value(name.toString(), nullptr);
}

// Names only a limited set of keys: letters, digits, F1 to F24, Enter, Escape, Tab and Space.
// Other keys give empty text even when the table has a row for them, as with the arrows, so an
// empty result does not mean that the key is unknown.
QString hostKeyName(std::int64_t physical)
{
    // The letters run without a gap in the order of the alphabet, from keyA at 0x70004 to keyZ at
    // 0x7001D, which is 25 further.
    const bool letter = physical >= usage::kKeyA && physical <= usage::kKeyA + 25;
    // The zero comes after the nine in HID order, so digit1 (0x7001E) is the lower bound and
    // digit0 (0x70027) the upper one.
    const bool digit = physical >= usage::kDigit1 && physical <= usage::kDigit0;
    // Two ranges are needed because the usages are not contiguous: f12 is 0x70045 and f13 is
    // 0x70068. A single range would also take in the keys between them, such as printScreen at
    // 0x70046 and the arrows.
    const bool function =
        (physical >= usage::kF1 && physical <= usage::kF12) || (physical >= usage::kF13 && physical <= usage::kF24);
    const bool named =
        physical == usage::kEnter || physical == usage::kEscape || physical == usage::kTab || physical == usage::kSpace;
    if (!(letter || digit || function || named))
        return {};
    // The row is dereferenced without a null test, so each key that the conditions above let
    // through must have a row in kRows. Anyone who widens them has to add the matching rows too.
    return QString::fromLatin1(keyRowByPhysical(physical)->name);
}

// Example: key code 42 becomes input code 34, which is the row of keyG, so the result is 0x7000A.
// Codes below 8 are turned away first because the unsigned subtraction would wrap round to a huge
// number. Key code 8 becomes 0, which is never indexed, and so gives none.
std::optional<std::int64_t> physicalKeyFromX11KeyCode(std::uint32_t keyCode)
{
    // X11 key codes are the kernel's input event codes plus 8.
    if (keyCode < 8)
        return std::nullopt;
    const auto& byEvdev = indexes().byEvdev;
    const auto found = byEvdev.constFind(keyCode - 8);
    // The explicit optional type gives both branches of the conditional a common type;
    // std::nullopt and a plain integer have none.
    return found == byEvdev.cend() ? std::nullopt : std::optional<std::int64_t>(*found);
}

// Tells left from right and main from keypad through the extended bit: 0x1C gives enter and 0x11C
// gives numpadEnter. A scan code of 0, as in an event without a native code, finds nothing because
// zero codes are not indexed.
std::optional<std::int64_t> physicalKeyFromWindowsScanCode(std::uint32_t scanCode)
{
    const auto& byWindows = indexes().byWindows;
    // Keeps the low eight bits and the extended bit 0x100, and drops any higher bits that would
    // make the lookup miss. For example, 0x222 is reduced to 0x22, the code of keyG.
    const auto found = byWindows.constFind(scanCode & 0x1FF);
    return found == byWindows.cend() ? std::nullopt : std::optional<std::int64_t>(*found);
}

// Tries the most specific mapping first: keypad keys, then named keys, then function keys, then
// plain characters. The order matters for the keypad, since Key_1 would otherwise end up as the
// character '1' and lose its identity as numpad1. Modifier keys such as Key_Control match none of
// the steps and give none.
std::optional<std::int64_t> logicalKeyFromQtKey(int qtKey, bool keypad)
{
    const auto& index = indexes();
    // A miss here is not final; the code goes on to the general mappings below.
    if (keypad) {
        if (const auto found = index.qtKeypad.constFind(qtKey); found != index.qtKeypad.cend())
            return *found;
    }
    if (const auto found = index.qtNamed.constFind(qtKey); found != index.qtNamed.cend())
        return *found;
    // Qt numbers these keys consecutively, so the name follows from the distance to Key_F1: Key_F5
    // is 4 further, plus 1 gives "f5".
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) {
        const auto row = keyRowByName(QStringLiteral("f%1").arg(qtKey - Qt::Key_F1 + 1));
        // No null test is needed as long as kRows holds all of f1 to f24; removing one of those
        // rows would break this line.
        return row->logical;
    }
    // Every other key code below Qt's special range is the character the key produced; Qt gives
    // letters in upper case.
    if (qtKey > 0 && qtKey < 0x0100'0000 && QChar::isPrint(static_cast<char32_t>(qtKey)))
        return static_cast<std::int64_t>(QChar::toLower(static_cast<char32_t>(qtKey)));
    // Reached by special keys that no list names, by zero or negative codes, and by codes that are
    // not printable characters. A printable character is returned above even when the table has no
    // row for it: Key_G (0x47) becomes 'g' (0x67), which has a row, and Key_Exclam becomes '!',
    // which has none.
    return std::nullopt;
}

} // namespace tesselvoice
