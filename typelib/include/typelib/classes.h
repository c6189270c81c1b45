// Class identifiers, program identifiers, type-library and application
// identifiers of the framework's classes, and the names of the modules.
//
// Every class is a tag type whose identifier __uuidof gives; CLSID_<name> is
// the same value as a constant. Modules are named without their file
// extension; on disk a module is libs/<name>.so beside the host program.
// Which module serves a class, with what description and threading model,
// is said once, by that module's object map (docs/architecture.md, "Adding
// a module"); the host's manifest is written from the maps.
#pragma once

#include <oaidl.h>

// ---------------------------------------------------------------------------
// Classes of the framework's shared type library.

struct KXFactory;    // the process-wide runtime object (runtime module)
struct KPlaylist;    // playlist (playlist module)
struct KFile;        // file source (file module; the composer module's own file source carries it too)
struct KItem;        // playlist entry, composer stream, break (created by their owners only)
struct KElement;     // scene element (created by the composer only)
struct KRenderer;    // renderer, an output device (renderer module)
struct KPreview;     // preview (preview module)
struct KLive;        // live input (live-input module)
struct KMixer;       // mixer (mixer module)
struct KWriter;      // writer (writer module)
struct KComposer;    // the composer (composer module)
struct KXConverter;  // frame converter and GPU transitions (runtime module)
struct KXDecoderFFM;  // video decoder (decoder module)
struct KFileFFM_I;   // file reader (decoder module)
struct KDelay;       // delay plug-in (delay module)
struct KProxy;       // proxy class of the platform module
struct KVProxy;      // proxy of the out-of-process object server
CALDRE_DEFINE_UUID(KXFactory, 0xE9F3EB9A, 0x5C55, 0x4BA9, 0x8E, 0xD1, 0x2C, 0x12, 0x7C, 0x96, 0xE5, 0x27);
CALDRE_DEFINE_UUID(KPlaylist, 0x6FD16426, 0x8132, 0x4790, 0xB1, 0xA5, 0x9E, 0xA1, 0x04, 0x55, 0x69, 0x23);
CALDRE_DEFINE_UUID(KFile, 0x73687BA1, 0xD84B, 0x400C, 0x8F, 0x90, 0x9F, 0xE4, 0xED, 0xCB, 0x7F, 0xBC);
CALDRE_DEFINE_UUID(KItem, 0x6FFF3FD2, 0x2C9F, 0x4453, 0xA2, 0xA2, 0xF2, 0x49, 0xFF, 0x30, 0x39, 0xC4);
CALDRE_DEFINE_UUID(KElement, 0x89A6BE03, 0xFB6E, 0x4BC0, 0x86, 0xE3, 0x46, 0x85, 0xC2, 0x9A, 0x37, 0x17);
CALDRE_DEFINE_UUID(KRenderer, 0x46BC1FC3, 0x0E49, 0x48DF, 0xAC, 0x2F, 0x24, 0x4E, 0x27, 0x38, 0xE3, 0x38);
CALDRE_DEFINE_UUID(KPreview, 0x11D332E9, 0x490F, 0x444A, 0x8C, 0x7E, 0xE6, 0x50, 0x5C, 0x71, 0x5E, 0xCF);
CALDRE_DEFINE_UUID(KLive, 0x6CAE0658, 0x66BE, 0x4C47, 0x84, 0x18, 0xC2, 0xA3, 0x93, 0xEA, 0x98, 0xC5);
CALDRE_DEFINE_UUID(KMixer, 0x02FF1F34, 0xAF23, 0x40BF, 0x86, 0x31, 0x45, 0x7D, 0x41, 0xEA, 0x40, 0x68);
CALDRE_DEFINE_UUID(KWriter, 0x596D4462, 0x9A84, 0x4AFC, 0xA0, 0xF3, 0xA1, 0x79, 0x93, 0x3A, 0x3C, 0x75);
CALDRE_DEFINE_UUID(KComposer, 0x2B199FC7, 0xA6C6, 0x45E1, 0xA7, 0x7C, 0x86, 0x13, 0x02, 0x4B, 0xEF, 0x3C);
CALDRE_DEFINE_UUID(KXConverter, 0xCDBD534A, 0xF00D, 0x4823, 0xA1, 0x40, 0xE0, 0xE3, 0x5D, 0x97, 0x2F, 0x6C);
CALDRE_DEFINE_UUID(KXDecoderFFM, 0x0DFE9D71, 0x78E5, 0x44C2, 0xAF, 0xBD, 0x8E, 0x04, 0x55, 0xBF, 0x64, 0x5C);
CALDRE_DEFINE_UUID(KFileFFM_I, 0xA9CEB84E, 0x2BFA, 0x4C64, 0x9F, 0x12, 0x1A, 0x70, 0xBF, 0xC7, 0x50, 0x30);
CALDRE_DEFINE_UUID(KDelay, 0x4EEBDA1D, 0x25D4, 0x46C6, 0x98, 0x14, 0x16, 0x37, 0x29, 0xCC, 0x88, 0x48);
CALDRE_DEFINE_UUID(KProxy, 0xEF3610B5, 0x1EF1, 0x47C7, 0x9A, 0x63, 0x0D, 0x40, 0xED, 0x4E, 0xEE, 0x9B);
CALDRE_DEFINE_UUID(KVProxy, 0xA029E698, 0xB612, 0x4310, 0xB1, 0xD2, 0xE4, 0xCC, 0xE9, 0x02, 0xDB, 0x79);

// The composer module's maker of file sources and entries for the outside
// source modules (IKSourceFactory_I, typelib/internal.h); internal, listed
// in the manifest only.
struct KSourceFactory_I;
CALDRE_DEFINE_UUID(KSourceFactory_I, 0xB52AD472, 0x4400, 0x47C2, 0xA7, 0x42, 0xB2, 0x43, 0x11, 0xC7, 0x33, 0xA4);
inline constexpr CLSID CLSID_KSourceFactory_I = __uuidof(KSourceFactory_I);

// The framework's frame filters that the file source runs its frames
// through ("object::vfilter", "object::afilter"): plug-ins (IKPlugin) with
// their filter text as a property (IKProps). Outside this system.
struct KVideoFilter;  // a video filter; a second call without a frame hands out its second output
struct KAudioFilter;  // an audio filter
CALDRE_DEFINE_UUID(KVideoFilter, 0x58E86ECB, 0xA9DC, 0x4652, 0x86, 0xF7, 0x35, 0x7E, 0x96, 0x55, 0xDD, 0xA1);
CALDRE_DEFINE_UUID(KAudioFilter, 0x2C773F17, 0x28F3, 0x4A51, 0xAB, 0x47, 0xFA, 0x5C, 0x1A, 0x5F, 0x10, 0x92);

// The character generator (its own module and interfaces, chargen.h).
struct CoKVCharGen;
CALDRE_DEFINE_UUID(CoKVCharGen, 0x5A495ECF, 0x3341, 0x480B, 0xA3, 0xD9, 0x22, 0x3E, 0x66, 0x07, 0xB2, 0x00);

// The HTML overlay module.
struct KXOverlayHTML;  // the overlay
struct CoCEFObject;    // its browser object
CALDRE_DEFINE_UUID(KXOverlayHTML, 0x3F6430C1, 0xC628, 0x4A6C, 0x98, 0x16, 0x6B, 0xFF, 0x75, 0xAF, 0x1F, 0x36);
CALDRE_DEFINE_UUID(CoCEFObject, 0x0F8CB909, 0xEE90, 0x4FF8, 0x9E, 0x3F, 0x5B, 0x0B, 0xDF, 0xAB, 0x8A, 0x4B);

// Device plug-ins: a capture class and, where the card plays out, an output
// class per module.
struct KXCaptureDC;
struct KXRendererDC;
struct KXCaptureBF;
struct KXRenderBF;
struct KXCaptureQZ2;
struct KXRenderQZ2;
struct KXCaptureDT;
struct KXRenderDT;
struct KXCaptureMW;
struct KXCaptureYN;
struct KXRenderYN;
struct KXCaptureWindows;  // screen and window capture
CALDRE_DEFINE_UUID(KXCaptureDC, 0x73C4C447, 0xA752, 0x4053, 0xB0, 0x2F, 0xE6, 0xBD, 0xBD, 0x53, 0x78, 0xE6);
CALDRE_DEFINE_UUID(KXRendererDC, 0xDFE779E0, 0x23AB, 0x4308, 0xB1, 0xF4, 0x01, 0xF5, 0xBB, 0xE8, 0x42, 0x36);
CALDRE_DEFINE_UUID(KXCaptureBF, 0xEBC5128A, 0x4DFD, 0x4F00, 0x83, 0x83, 0x81, 0x48, 0xF4, 0xC5, 0xF8, 0x5F);
CALDRE_DEFINE_UUID(KXRenderBF, 0x2D5F2A60, 0x138F, 0x4BF0, 0xB8, 0x7F, 0xD6, 0x8F, 0x50, 0x90, 0xEF, 0xC5);
CALDRE_DEFINE_UUID(KXCaptureQZ2, 0x149BAA2F, 0x5093, 0x4C5C, 0xB5, 0x39, 0x12, 0x88, 0xA9, 0x16, 0x13, 0x50);
CALDRE_DEFINE_UUID(KXRenderQZ2, 0xB2D35E99, 0x7796, 0x4D14, 0x8E, 0x82, 0xA0, 0x66, 0xB8, 0xE7, 0xBC, 0x45);
CALDRE_DEFINE_UUID(KXCaptureDT, 0x6CB74D54, 0x0AA7, 0x4B49, 0x8A, 0x50, 0xEF, 0x1C, 0x54, 0xC0, 0x3C, 0x36);
CALDRE_DEFINE_UUID(KXRenderDT, 0x859AA037, 0xF544, 0x4E31, 0xA3, 0xC2, 0x4C, 0x36, 0xCE, 0xAC, 0xF8, 0x53);
CALDRE_DEFINE_UUID(KXCaptureMW, 0x83B7E1D9, 0x14E1, 0x4ED1, 0x9A, 0x72, 0xBD, 0x6B, 0x68, 0x10, 0x4E, 0x1A);
CALDRE_DEFINE_UUID(KXCaptureYN, 0x7DA03FE9, 0xAECC, 0x4FB4, 0xBF, 0x28, 0xFC, 0xB4, 0x75, 0x49, 0xDB, 0x08);
CALDRE_DEFINE_UUID(KXRenderYN, 0x962A6F0A, 0xE006, 0x4E70, 0x96, 0x9A, 0xF5, 0x31, 0x12, 0xDB, 0x8F, 0x18);
CALDRE_DEFINE_UUID(KXCaptureWindows, 0xD5B29E1E, 0x12F4, 0x4D0A, 0x94, 0xBC, 0x95, 0x8B, 0xCE, 0xB7, 0xF4, 0x3A);
// The device framework's test module (tests only): loopback lines over the
// simulated card core, what output line n plays arrives on capture line n.
struct KXCaptureTest;
struct KXRenderTest;
CALDRE_DEFINE_UUID(KXCaptureTest, 0xBF1BD4D2, 0xA096, 0x4865, 0x9E, 0x4D, 0x21, 0xC5, 0x67, 0xC9, 0x3D, 0x9C);
CALDRE_DEFINE_UUID(KXRenderTest, 0xB4325145, 0x89EF, 0x4A32, 0x8F, 0x93, 0x59, 0x21, 0xFA, 0x6A, 0xBF, 0xAE);

// The default interface of the Magewell capture class; it has no methods of
// its own.
struct IKXCaptureMW : public IUnknown {
 protected:
  ~IKXCaptureMW() = default;
};
CALDRE_DEFINE_UUID(IKXCaptureMW, 0x02A02502, 0xA7E0, 0x4B5B, 0xAF, 0xE1, 0x94, 0xFE, 0x54, 0x2D, 0xEE, 0xAA);

inline constexpr CLSID CLSID_KXFactory = __uuidof(KXFactory);
inline constexpr CLSID CLSID_KPlaylist = __uuidof(KPlaylist);
inline constexpr CLSID CLSID_KFile = __uuidof(KFile);
inline constexpr CLSID CLSID_KItem = __uuidof(KItem);
inline constexpr CLSID CLSID_KElement = __uuidof(KElement);
inline constexpr CLSID CLSID_KRenderer = __uuidof(KRenderer);
inline constexpr CLSID CLSID_KPreview = __uuidof(KPreview);
inline constexpr CLSID CLSID_KLive = __uuidof(KLive);
inline constexpr CLSID CLSID_KMixer = __uuidof(KMixer);
inline constexpr CLSID CLSID_KWriter = __uuidof(KWriter);
inline constexpr CLSID CLSID_KComposer = __uuidof(KComposer);
inline constexpr CLSID CLSID_KXConverter = __uuidof(KXConverter);
inline constexpr CLSID CLSID_KXDecoderFFM = __uuidof(KXDecoderFFM);
inline constexpr CLSID CLSID_KFileFFM_I = __uuidof(KFileFFM_I);
inline constexpr CLSID CLSID_KDelay = __uuidof(KDelay);
inline constexpr CLSID CLSID_KProxy = __uuidof(KProxy);
inline constexpr CLSID CLSID_KVProxy = __uuidof(KVProxy);
inline constexpr CLSID CLSID_KVideoFilter = __uuidof(KVideoFilter);
inline constexpr CLSID CLSID_KAudioFilter = __uuidof(KAudioFilter);
inline constexpr CLSID CLSID_CoKVCharGen = __uuidof(CoKVCharGen);
inline constexpr CLSID CLSID_KXOverlayHTML = __uuidof(KXOverlayHTML);
inline constexpr CLSID CLSID_CoCEFObject = __uuidof(CoCEFObject);
inline constexpr CLSID CLSID_KXCaptureDC = __uuidof(KXCaptureDC);
inline constexpr CLSID CLSID_KXRendererDC = __uuidof(KXRendererDC);
inline constexpr CLSID CLSID_KXCaptureBF = __uuidof(KXCaptureBF);
inline constexpr CLSID CLSID_KXRenderBF = __uuidof(KXRenderBF);
inline constexpr CLSID CLSID_KXCaptureQZ2 = __uuidof(KXCaptureQZ2);
inline constexpr CLSID CLSID_KXRenderQZ2 = __uuidof(KXRenderQZ2);
inline constexpr CLSID CLSID_KXCaptureDT = __uuidof(KXCaptureDT);
inline constexpr CLSID CLSID_KXRenderDT = __uuidof(KXRenderDT);
inline constexpr CLSID CLSID_KXCaptureMW = __uuidof(KXCaptureMW);
inline constexpr CLSID CLSID_KXCaptureYN = __uuidof(KXCaptureYN);
inline constexpr CLSID CLSID_KXRenderYN = __uuidof(KXRenderYN);
inline constexpr CLSID CLSID_KXCaptureWindows = __uuidof(KXCaptureWindows);
inline constexpr CLSID CLSID_KXCaptureTest = __uuidof(KXCaptureTest);
inline constexpr CLSID CLSID_KXRenderTest = __uuidof(KXRenderTest);

// ---------------------------------------------------------------------------
// Type libraries and applications.

// The shared type library, version 1.6.
inline constexpr GUID LIBID_KorvaneLib{0x1030E5F4, 0x409D, 0x4402, {0xA6, 0xEA, 0x19, 0x46, 0xCC, 0xAB, 0xA8, 0xC5}};
inline constexpr GUID LIBID_KXOverlayHTMLLib{0x7E5BDE04, 0xEC76, 0x4A73, {0xB6, 0xC9, 0x3E, 0x38, 0x58, 0xA1, 0x3C, 0x3A}};
inline constexpr GUID LIBID_KXDevice_DC2Lib{0x17E15178, 0x685D, 0x4169, {0xAB, 0xA6, 0xA1, 0x7E, 0x30, 0xFA, 0x1F, 0x3D}};
inline constexpr GUID LIBID_KXDeviceBFLib{0xED71F7D4, 0xDBBA, 0x4B78, {0xA9, 0xE9, 0x5C, 0xB7, 0xB7, 0x3E, 0x59, 0x8B}};
inline constexpr GUID LIBID_KXDevice_QZ2Lib{0x5F920D32, 0x9117, 0x461D, {0x98, 0xE4, 0x4B, 0x30, 0x3F, 0xC1, 0x3F, 0xC7}};
inline constexpr GUID LIBID_KXDeviceDTLib{0x230CFEC9, 0xF8D1, 0x4193, {0xAC, 0x86, 0x1F, 0xFC, 0xE2, 0x74, 0x42, 0x28}};
inline constexpr GUID LIBID_KXDeviceMWLib{0x3E26984C, 0xE125, 0x4DF4, {0x96, 0x7D, 0x13, 0xFE, 0x2C, 0x2B, 0x89, 0x64}};
inline constexpr GUID LIBID_KXDeviceYNLib{0xAC0FDD8E, 0xACC1, 0x4F5B, {0x81, 0x84, 0x30, 0x7F, 0x18, 0x55, 0x3A, 0xFB}};
// Named in the screen capture module's registration only; no library is shipped.
inline constexpr GUID LIBID_KXDeviceWindowsLib{0x8BBFB7A7, 0x25EF, 0x4AA5, {0xBE, 0xA0, 0x65, 0xF0, 0x61, 0xEA, 0xCB, 0x17}};

inline constexpr GUID APPID_KXOverlayHTML{0xE57203DB, 0xF812, 0x4849, {0x92, 0xE9, 0xCF, 0x87, 0x84, 0x06, 0x41, 0x7A}};
inline constexpr GUID APPID_KXDevice_DC2{0xE7EDE47F, 0x4C97, 0x4884, {0x90, 0xC6, 0xCB, 0x68, 0x56, 0x04, 0x16, 0xA5}};
inline constexpr GUID APPID_KXDeviceBF{0x188819F5, 0xB5DB, 0x4C45, {0x9D, 0x64, 0xCE, 0x5F, 0x6D, 0xD7, 0x26, 0x9E}};
inline constexpr GUID APPID_KXDevice_QZ2{0x6CAC1CB8, 0x54D3, 0x49A4, {0x8F, 0xDE, 0x37, 0x1C, 0x1A, 0x8A, 0xF1, 0x83}};
inline constexpr GUID APPID_KXDeviceDT{0x29954F6F, 0x32EB, 0x4136, {0x9A, 0x7E, 0x3E, 0x11, 0xBF, 0x64, 0x00, 0xAC}};
inline constexpr GUID APPID_KXDeviceMW{0x9184CA3C, 0x36ED, 0x4F97, {0x96, 0xC0, 0x4C, 0x25, 0xC9, 0x02, 0x81, 0x5F}};
inline constexpr GUID APPID_KXDeviceYN{0x20D62A52, 0x1309, 0x4BB8, {0x8B, 0x48, 0xED, 0xA1, 0x6A, 0x30, 0x3F, 0x9E}};
inline constexpr GUID APPID_KXDeviceWindows{0xC843D476, 0xBB81, 0x4190, {0x99, 0x3F, 0x41, 0x8F, 0x76, 0xFD, 0xAF, 0xB1}};

// Version of the shared type library named in registration entries.
inline constexpr char16_t KORVANE_TYPELIB_VERSION[] = u"1.6";

// ---------------------------------------------------------------------------
// Program identifiers.

inline constexpr char16_t PROGID_KComposer[] = u"Ondaxis.KComposer.1";
inline constexpr char16_t PROGID_KComposer_VI[] = u"Ondaxis.KComposer";
inline constexpr char16_t PROGID_KXOverlayHTML[] = u"KXOverlayHTML.KXOverlayHTML.1";
inline constexpr char16_t PROGID_KXOverlayHTML_VI[] = u"KXOverlayHTML.KXOverlayHTML";
inline constexpr char16_t PROGID_KDelay[] = u"Ondaxis.KDelay.1";

// ---------------------------------------------------------------------------
// Modules.

// Modules of this system.
inline constexpr char16_t MODULE_Composer[] = u"Korvane.Composer.x64";
inline constexpr char16_t MODULE_PluginHTML[] = u"Korvane.Plugin.HTML.x64";
inline constexpr char16_t MODULE_DeviceWindows[] = u"Korvane.Device.Windows.x64";
inline constexpr char16_t MODULE_DeviceDC[] = u"Korvane.Device.DC.x64";
inline constexpr char16_t MODULE_DeviceBF[] = u"Korvane.Device.BF.x64";
inline constexpr char16_t MODULE_DeviceQZ[] = u"Korvane.Device.QZ.x64";
inline constexpr char16_t MODULE_DeviceDT[] = u"Korvane.Device.DT.x64";
inline constexpr char16_t MODULE_DeviceMW[] = u"Korvane.Device.MW.x64";
inline constexpr char16_t MODULE_DeviceYN[] = u"Korvane.Device.YN.x64";
inline constexpr char16_t MODULE_DeviceTest[] = u"Korvane.Device.Test.x64";  // tests only
// Framework modules that this system uses but does not own.
inline constexpr char16_t MODULE_Runtime[] = u"Korvane.Runtime.x64";
inline constexpr char16_t MODULE_Playlist[] = u"Korvane.Playlist.x64";
inline constexpr char16_t MODULE_File[] = u"Korvane.File.x64";
inline constexpr char16_t MODULE_Renderer[] = u"Korvane.Renderer.x64";
inline constexpr char16_t MODULE_Preview[] = u"Korvane.Preview.x64";
inline constexpr char16_t MODULE_Live[] = u"Korvane.Live.x64";
inline constexpr char16_t MODULE_Mixer[] = u"Korvane.Mixer.x64";
inline constexpr char16_t MODULE_Writer[] = u"Korvane.Writer.x64";
inline constexpr char16_t MODULE_PluginCG[] = u"Korvane.Plugin.CG.x64";
inline constexpr char16_t MODULE_PluginDelay[] = u"Korvane.Plugin.Delay.x64";
inline constexpr char16_t MODULE_FileFFM[] = u"Korvane.FileFFM.x64";

// The name under which a module asks for the runtime module when the runtime
// class cannot be created through activation; the loader's search finds
// MODULE_Runtime by it.
inline constexpr char16_t MODULE_RuntimeByName[] = u"Korvane.Runtime.dll";
