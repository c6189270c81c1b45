// The endpoint objects over the scripted fake: lists and defaults, the
// property store, refusals at each step, formats and closest matches, the
// client's arguments, and packets (events, holes, positions, lost frames,
// invalidation and the watchdog). The fake's clock moves only with fed
// frames, so positions and lost frames are exact.
#include <cstdlib>
#include <functional>

#include "audio_testutil.h"

using namespace audiotest;
using caldre::audio::FakeAudio;
using caldre::audio::FakeRefusal;
using caldre::audio::FakeStep;

namespace {

constexpr REFERENCE_TIME kMs = 10000;

class FakeAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.EndpointAdd(eRender, "spk", u"Speakers");
    fake.EndpointAdd(eCapture, "mic", u"Microphone", 48000, 1);
    fake.EndpointAdd(eRender, "hdmi", u"Speakers", 44100, 6);
    fake.EndpointAdd(eCapture, "line", u"Line In");
    fake.DefaultSet(eRender, "spk");
    fake.DefaultSet(eCapture, "mic");
    enumerator = Enumerator();
  }

  // An initialised client of an endpoint.
  CComPtr<IAudioClient> Client(EDataFlow flow, const std::string& name, DWORD flags, REFERENCE_TIME buffer = 0,
                               REFERENCE_TIME period = 0, const WAVEFORMATEX* format = nullptr) {
    CComPtr<IAudioClient> client;
    auto device = DeviceNamed(enumerator, flow, name);
    EXPECT_TRUE(device);
    if (!device) return client;
    EXPECT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
              S_OK);
    WAVEFORMATEX* mix = nullptr;
    EXPECT_EQ(client->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer, period, format ? format : mix, nullptr),
              S_OK);
    CoTaskMemFree(mix);
    return client;
  }

  ComScope com;
  FakeAudio fake;
  CComPtr<IMMDeviceEnumerator> enumerator;
};

TEST_F(FakeAudioTest, ListsKeepTheServersOrderAndTheirDescriptions) {
  EXPECT_EQ(Names(enumerator, eRender), (std::vector<std::u16string>{u"Speakers", u"Speakers"}));
  EXPECT_EQ(Names(enumerator, eCapture), (std::vector<std::u16string>{u"Microphone", u"Line In"}));
  EXPECT_EQ(Names(enumerator, eAll), (std::vector<std::u16string>{u"Speakers", u"Speakers", u"Microphone", u"Line In"}));

  CComPtr<IMMDeviceCollection> c;
  ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED, &c), S_OK);
  UINT n = 9;
  c->GetCount(&n);
  EXPECT_EQ(n, 0u) << "only active endpoints exist";
  CComPtr<IMMDevice> item;
  EXPECT_EQ(c->Item(0, &item), E_INVALIDARG);
  CComPtr<IMMDeviceCollection> bad;
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0, &bad), E_INVALIDARG);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eRender, 0x10, &bad), E_INVALIDARG);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE, &bad), E_INVALIDARG);
}

TEST_F(FakeAudioTest, DefaultsAndIdentifiers) {
  struct Case {
    EDataFlow flow;
    std::string defaultName;  // "-": leave as set up
    HRESULT result;
    std::u16string id;
  } cases[] = {
      {eRender, "-", S_OK, u"{0.0.0.00000000}.spk"},
      {eCapture, "-", S_OK, u"{0.0.1.00000000}.mic"},
      {eCapture, "line", S_OK, u"{0.0.1.00000000}.line"},
      {eCapture, "", E_NOTFOUND, u""},               // no default source
      {eCapture, "spk.monitor", E_NOTFOUND, u""},    // a monitor as default source is none
      {eRender, "gone", E_NOTFOUND, u""},            // a default that is no endpoint
  };
  for (const auto& c : cases) {
    if (c.defaultName != "-") fake.DefaultSet(c.flow, c.defaultName);
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
      CComPtr<IMMDevice> d;
      EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(c.flow, role, &d), c.result) << c.defaultName;
      if (d) {
        EXPECT_EQ(Id(d), c.id);
        CComPtr<IMMDevice> again;
        ASSERT_EQ(enumerator->GetDevice(c.id.c_str(), &again), S_OK);
        EXPECT_EQ(Id(again), c.id);
        DWORD state = 0;
        EXPECT_EQ(again->GetState(&state), S_OK);
        EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_ACTIVE));
      }
    }
  }
  CComPtr<IMMDevice> d;
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eConsole, &d), E_INVALIDARG);
  for (const char16_t* id : {u"", u"spk", u"{0.0.1.00000000}.spk", u"{0.0.0.00000000}.mic", u"{0.0.0.00000000}.",
                             u"{0.0.1.00000000}.spk.monitor"})
    EXPECT_EQ(enumerator->GetDevice(id, &d), E_NOTFOUND) << std::string(id, id + std::char_traits<char16_t>::length(id));

  auto spk = DeviceNamed(enumerator, eRender, "spk");
  fake.EndpointRemove("spk");
  DWORD state = 0;
  EXPECT_EQ(spk->GetState(&state), S_OK);
  EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_NOTPRESENT));
  CComPtr<IAudioClient> client;
  EXPECT_EQ(spk->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
            AUDCLNT_E_DEVICE_INVALIDATED);
}

// The ports of an endpoint as the server lists them, chosen only by a name
// the endpoint lists; a removed endpoint is invalidated.
TEST_F(FakeAudioTest, PortsAreListedAndChosenByName) {
  using caldre::audio::EndpointPort;
  fake.PortsSet("line", {{"mic", u"Microphone", true}, {"line", u"Line In", false}, {"ln,2", u"Line, rear"}}, "mic");
  auto line = DeviceNamed(enumerator, eCapture, "line");
  auto mic = DeviceNamed(enumerator, eCapture, "mic");
  ASSERT_TRUE(line && mic);
  std::vector<EndpointPort> ports;
  std::string active;
  ASSERT_EQ(caldre::audio::EndpointPortsGet(line, &ports, &active), S_OK);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1].name, "line");
  EXPECT_EQ(ports[1].description, u"Line In");
  EXPECT_FALSE(ports[1].available) << "an unplugged port is listed too";
  EXPECT_EQ(active, "mic");
  ASSERT_EQ(caldre::audio::EndpointPortsGet(mic, &ports, &active), S_OK);
  EXPECT_TRUE(ports.empty()) << "an endpoint without ports";
  EXPECT_EQ(active, "");

  struct Case {
    std::string port;
    HRESULT result;
    std::string activeAfter;
  } cases[] = {
      {"line", S_OK, "line"},
      {"ln,2", S_OK, "ln,2"},
      {"Line In", E_INVALIDARG, "ln,2"},  // a description is no name
      {"line ", E_INVALIDARG, "ln,2"},
      {std::string("line\0x", 6), E_INVALIDARG, "ln,2"},
      {"", E_INVALIDARG, "ln,2"},
      {"mic", S_OK, "mic"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caldre::audio::EndpointPortSet(line, c.port), c.result) << c.port;
    EXPECT_EQ(fake.PortActive("line"), c.activeAfter) << c.port;
  }
  EXPECT_EQ(caldre::audio::EndpointPortSet(nullptr, "mic"), E_INVALIDARG);
  fake.EndpointRemove("line");
  EXPECT_EQ(caldre::audio::EndpointPortsGet(line, &ports, &active), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_TRUE(ports.empty());
  EXPECT_EQ(caldre::audio::EndpointPortSet(line, "mic"), AUDCLNT_E_DEVICE_INVALIDATED);
}

TEST_F(FakeAudioTest, PropertyStoreIsAReadOnlySnapshot) {
  auto mic = DeviceNamed(enumerator, eCapture, "mic");
  CComPtr<IPropertyStore> store;
  EXPECT_EQ(mic->OpenPropertyStore(STGM_READWRITE, &store), E_ACCESSDENIED);
  ASSERT_EQ(mic->OpenPropertyStore(STGM_READ, &store), S_OK);
  DWORD n = 0;
  ASSERT_EQ(store->GetCount(&n), S_OK);
  ASSERT_EQ(n, 1u);
  PROPERTYKEY key{};
  ASSERT_EQ(store->GetAt(0, &key), S_OK);
  EXPECT_TRUE(IsEqualPropertyKey(key, PKEY_Device_FriendlyName));
  EXPECT_EQ(store->GetAt(1, &key), E_INVALIDARG);
  PROPVARIANT v;
  PropVariantInit(&v);
  ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &v), S_OK);
  ASSERT_EQ(v.vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(v.pwszVal), u"Microphone");
  EXPECT_EQ(PropVariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  PROPERTYKEY other{PKEY_Device_FriendlyName.fmtid, 2};
  ASSERT_EQ(store->GetValue(other, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(store->SetValue(PKEY_Device_FriendlyName, &v), STG_E_ACCESSDENIED);
}

// Each step of a client refused in turn: the call of that step answers the
// script's code, the steps before it pass.
TEST(FakeAudioScript, EachStepOfAClientCanBeRefused) {
  ComScope com;
  using Call = std::function<HRESULT(IAudioClient*, IAudioCaptureClient*)>;
  struct Case {
    FakeStep step;
    Call call;
  };
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto mixOf = [](IAudioClient* c) {
    WAVEFORMATEX* m = nullptr;
    c->GetMixFormat(&m);
    return m;
  };
  const Case cases[] = {
      {FakeStep::GetMixFormat, [&](IAudioClient* c, IAudioCaptureClient*) {
         WAVEFORMATEX* m = nullptr;
         HRESULT hr = c->GetMixFormat(&m);
         EXPECT_EQ(m == nullptr, FAILED(hr));
         CoTaskMemFree(m);
         return hr;
       }},
      {FakeStep::IsFormatSupported, [&](IAudioClient* c, IAudioCaptureClient*) {
         WAVEFORMATEX* m = mixOf(c);
         WAVEFORMATEX* closest = nullptr;
         HRESULT hr = c->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, m, &closest);
         CoTaskMemFree(m);
         return hr;
       }},
      {FakeStep::GetDevicePeriod, [&](IAudioClient* c, IAudioCaptureClient*) {
         REFERENCE_TIME d, n;
         return c->GetDevicePeriod(&d, &n);
       }},
      {FakeStep::Initialize, [&](IAudioClient* c, IAudioCaptureClient*) {
         WAVEFORMATEX* m = mixOf(c);
         HRESULT hr = c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, m, nullptr);
         CoTaskMemFree(m);
         return hr;
       }},
      {FakeStep::GetBufferSize, [&](IAudioClient* c, IAudioCaptureClient*) {
         UINT32 n;
         return c->GetBufferSize(&n);
       }},
      {FakeStep::GetStreamLatency, [&](IAudioClient* c, IAudioCaptureClient*) {
         REFERENCE_TIME l;
         return c->GetStreamLatency(&l);
       }},
      {FakeStep::GetService, [&](IAudioClient* c, IAudioCaptureClient*) {
         CComPtr<IAudioCaptureClient> cc;
         return c->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&cc));
       }},
      {FakeStep::SetEventHandle, [&](IAudioClient* c, IAudioCaptureClient*) { return c->SetEventHandle(event); }},
      {FakeStep::Start, [&](IAudioClient* c, IAudioCaptureClient*) { return c->Start(); }},
      {FakeStep::GetNextPacketSize, [&](IAudioClient*, IAudioCaptureClient* cc) {
         UINT32 n;
         return cc->GetNextPacketSize(&n);
       }},
      {FakeStep::GetBuffer, [&](IAudioClient*, IAudioCaptureClient* cc) {
         BYTE* data;
         UINT32 n;
         DWORD flags;
         return cc->GetBuffer(&data, &n, &flags, nullptr, nullptr);
       }},
      {FakeStep::Stop, [&](IAudioClient* c, IAudioCaptureClient*) { return c->Stop(); }},
      {FakeStep::Reset, [&](IAudioClient* c, IAudioCaptureClient*) {
         c->Stop();
         return c->Reset();
       }},
  };
  HRESULT code = 0x80AB0001;
  for (const auto& refused : cases) {
    FakeAudio script;  // a fresh script for each refused step
    script.EndpointAdd(eCapture, "mic", u"Microphone");
    script.Refuse({refused.step, code, 1, "mic"});
    auto e = Enumerator();
    auto device = DeviceNamed(e, eCapture, "mic");
    ASSERT_TRUE(device);
    CComPtr<IAudioClient> client;
    ASSERT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);
    CComPtr<IAudioCaptureClient> capture;
    bool seen = false;
    for (const auto& c : cases) {
      HRESULT hr = c.call(client, capture);
      if (c.step == refused.step) {
        EXPECT_EQ(hr, code) << static_cast<int>(c.step);
        seen = true;
        break;
      }
      EXPECT_TRUE(SUCCEEDED(hr)) << "step " << static_cast<int>(c.step) << " before " << static_cast<int>(refused.step);
      if (c.step == FakeStep::GetService)
        client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
    }
    EXPECT_TRUE(seen);
    ++code;
  }
  CloseHandle(event);
}

// Steps of the enumerator and the endpoint; a refusal counted down to 0
// lets the next call pass; one for another endpoint leaves this one alone.
TEST_F(FakeAudioTest, EnumeratorAndEndpointStepsCanBeRefused) {
  fake.Refuse({FakeStep::EnumAudioEndpoints, E_OUTOFMEMORY, 1, ""});
  fake.Refuse({FakeStep::GetDefaultAudioEndpoint, E_ACCESSDENIED, 1, ""});
  fake.Refuse({FakeStep::Activate, E_NOINTERFACE, 1, "mic"});
  fake.Refuse({FakeStep::OpenPropertyStore, E_FAIL, -1, "line"});
  CComPtr<IMMDeviceCollection> c;
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), E_OUTOFMEMORY);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), S_OK);
  CComPtr<IMMDevice> d;
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &d), E_ACCESSDENIED);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &d), S_OK);
  auto mic = DeviceNamed(enumerator, eCapture, "mic");
  CComPtr<IAudioClient> client;
  EXPECT_EQ(mic->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
            E_NOINTERFACE);
  EXPECT_EQ(mic->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);
  EXPECT_EQ(FriendlyName(mic), u"Microphone");
  EXPECT_EQ(FriendlyName(DeviceNamed(enumerator, eCapture, "line")), u"<no store>");
}

// What shared mode takes, and the closest format it offers instead.
TEST(AudioFormats, SharedModeTakesWhatTheServerRecords) {
  ComScope com;
  FakeAudio fake;
  fake.EndpointAdd(eCapture, "mic", u"Microphone");
  auto device = DeviceNamed(Enumerator(), eCapture, "mic");
  CComPtr<IAudioClient> client;
  ASSERT_EQ(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)), S_OK);

  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  auto* mixx = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(mix->cbSize, 22);
  EXPECT_EQ(mix->nChannels, 2);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->wBitsPerSample, 32);
  EXPECT_EQ(mix->nBlockAlign, 8);
  EXPECT_EQ(mix->nAvgBytesPerSec, 384000u);
  EXPECT_EQ(mixx->dwChannelMask, static_cast<DWORD>(SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT));
  EXPECT_TRUE(IsEqualGUID(mixx->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  CoTaskMemFree(mix);

  auto bad = [](WAVEFORMATEXTENSIBLE x, int field) {
    if (field == 0) x.Format.nBlockAlign += 1;
    if (field == 1) x.Format.cbSize = 10;                     // too short for the extension
    if (field == 2) x.Samples.wValidBitsPerSample = 40;       // above the container
    if (field == 3) x.SubFormat = GUID{1, 2, 3, {4}};         // neither PCM nor float
    if (field == 4) x.Format.wFormatTag = 0x55;               // compressed
    if (field == 5) x.Format.nChannels = 0, x.Format.nBlockAlign = 0;
    if (field == 6) x.Format.nSamplesPerSec = 0;
    if (field == 7) x.Format.wBitsPerSample = 12, x.Format.nBlockAlign = 3;
    return x;
  };
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE asked;
    HRESULT result;
    int closestBits;  // of the closest match (S_FALSE): >0 PCM container, <0 float
    DWORD closestRate;
    WORD closestChannels;
  } cases[] = {
      {"16-bit", Wave(16, 48000, 2), S_OK, 0, 0, 0},
      {"16-bit plain", Wave(16, 44100, 1, false), S_OK, 0, 0, 0},
      {"24-bit packed", Wave(24, 96000, 2), S_OK, 0, 0, 0},
      {"20 valid in 24", Wave(24, 48000, 2, true, 3, 20), S_OK, 0, 0, 0},
      {"24 valid in 32", Wave(32, 48000, 8, true, 0x63F, 24), S_OK, 0, 0, 0},
      {"32-bit integer", Wave(32, 192000, 2), S_OK, 0, 0, 0},
      {"float plain", Wave(-32, 48000, 2, false), S_OK, 0, 0, 0},
      {"32 channels", Wave(-32, 48000, 32), S_OK, 0, 0, 0},
      {"384 kHz", Wave(16, 384000, 1), S_OK, 0, 0, 0},
      {"all mask bits", Wave(16, 48000, 2, true, 0xFFFFFFFF), S_OK, 0, 0, 0},
      {"8-bit", Wave(8, 48000, 2, false), S_FALSE, 16, 48000, 2},
      {"64-bit float", Wave(-64, 48000, 2), S_FALSE, -32, 48000, 2},
      {"33 channels", Wave(-32, 48000, 33), S_FALSE, -32, 48000, 32},
      {"768 kHz", Wave(24, 768000, 2), S_FALSE, 24, 384000, 2},
      {"block alignment", bad(Wave(16, 48000, 2), 0), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
      {"short extension", bad(Wave(16, 48000, 2), 1), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
      {"valid bits", bad(Wave(16, 48000, 2), 2), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
      {"sub-format", bad(Wave(16, 48000, 2), 3), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
      {"compressed", bad(Wave(16, 48000, 2, false), 4), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
      {"no channels", bad(Wave(16, 48000, 2), 5), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
      {"no rate", bad(Wave(16, 48000, 2), 6), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
      {"12-bit", bad(Wave(16, 48000, 2, false), 7), AUDCLNT_E_UNSUPPORTED_FORMAT, 0, 0, 0},
  };
  for (const auto& c : cases) {
    WAVEFORMATEX* closest = reinterpret_cast<WAVEFORMATEX*>(1);
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &c.asked.Format, &closest), c.result) << c.what;
    if (c.result == S_FALSE) {
      ASSERT_NE(closest, nullptr) << c.what;
      auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(closest);
      EXPECT_EQ(closest->wFormatTag, WAVE_FORMAT_EXTENSIBLE) << c.what;
      EXPECT_EQ(closest->wBitsPerSample, std::abs(c.closestBits)) << c.what;
      EXPECT_TRUE(IsEqualGUID(x->SubFormat, c.closestBits < 0 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
                                                                : KSDATAFORMAT_SUBTYPE_PCM))
          << c.what;
      EXPECT_EQ(closest->nSamplesPerSec, c.closestRate) << c.what;
      EXPECT_EQ(closest->nChannels, c.closestChannels) << c.what;
      EXPECT_EQ(closest->nBlockAlign, std::abs(c.closestBits) / 8 * c.closestChannels) << c.what;
      CoTaskMemFree(closest);
      // Initialize takes only what IsFormatSupported accepts as it is.
      CComPtr<IAudioClient> other;
      device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&other));
      EXPECT_EQ(other->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &c.asked.Format, nullptr),
                AUDCLNT_E_UNSUPPORTED_FORMAT)
          << c.what;
    } else {
      EXPECT_EQ(closest, nullptr) << c.what;
    }
  }
  WAVEFORMATEX* closest = nullptr;
  auto f = Wave(8, 48000, 2);
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &f.Format, nullptr), E_POINTER);
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, nullptr, &closest), E_POINTER);
  f = Wave(16, 48000, 2);
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &f.Format, nullptr),
            AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);

  // A script answers for formats of one shape.
  auto asked = Wave(16, 48000, 2);
  auto near = Wave(-32, 44100, 2);
  fake.FormatAnswer(asked.Format, S_FALSE, &near.Format);
  auto refused = Wave(24, 48000, 2);
  fake.FormatAnswer(refused.Format, AUDCLNT_E_UNSUPPORTED_FORMAT, nullptr);
  ASSERT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &asked.Format, &closest), S_FALSE);
  EXPECT_EQ(closest->nSamplesPerSec, 44100u);
  EXPECT_EQ(closest->wBitsPerSample, 32);
  CoTaskMemFree(closest);
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &refused.Format, &closest),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &refused.Format, nullptr),
            AUDCLNT_E_UNSUPPORTED_FORMAT);
}

TEST_F(FakeAudioTest, InitializeArgumentsAndBufferSizes) {
  auto mic = DeviceNamed(enumerator, eCapture, "mic");
  auto spk = DeviceNamed(enumerator, eRender, "spk");
  auto f = Wave(-32, 48000, 2);
  struct Case {
    const char* what;
    IMMDevice* device;
    AUDCLNT_SHAREMODE mode;
    DWORD flags;
    REFERENCE_TIME buffer, period;
    HRESULT result;
    UINT32 frames;  // buffer size granted
  } cases[] = {
      {"defaults: four periods of 10 ms", mic, AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, S_OK, 1920},
      {"one second", mic, AUDCLNT_SHAREMODE_SHARED, 0, 1000 * kMs, 0, S_OK, 48000},
      {"five-ms period", mic, AUDCLNT_SHAREMODE_SHARED, 0, 0, 5 * kMs, S_OK, 960},
      {"three-ms period", mic, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 3 * kMs, S_OK, 576},
      {"buffer below four periods", mic, AUDCLNT_SHAREMODE_SHARED, 0, 20 * kMs, 10 * kMs, S_OK, 1920},
      {"ten seconds: at most two", mic, AUDCLNT_SHAREMODE_SHARED, 0, 10000 * kMs, 0, S_OK, 96000},
      {"loopback of a render endpoint", spk, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, S_OK, 1920},
      {"loopback with events", spk, AUDCLNT_SHAREMODE_SHARED,
       AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, S_OK, 1920},
      {"exclusive", mic, AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 0, 0, AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, 0},
      {"loopback of a capture endpoint", mic, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE, 0},
      {"rendering", spk, AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, S_OK, 1920},
      {"rendering with events, 20 ms period", spk, AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0,
       20 * kMs, S_OK, 3840},
      {"two-ms period", mic, AUDCLNT_SHAREMODE_SHARED, 0, 0, 2 * kMs, AUDCLNT_E_INVALID_DEVICE_PERIOD, 0},
      {"negative buffer", mic, AUDCLNT_SHAREMODE_SHARED, 0, -1, 0, E_INVALIDARG, 0},
      {"unknown flag", mic, AUDCLNT_SHAREMODE_SHARED, 0x1, 0, 0, E_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    CComPtr<IAudioClient> client;
    ASSERT_EQ(c.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)),
              S_OK);
    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED) << c.what;
    EXPECT_EQ(client->Initialize(c.mode, c.flags, c.buffer, c.period, &f.Format, nullptr), c.result) << c.what;
    if (FAILED(c.result)) continue;
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, c.frames) << c.what;
    EXPECT_EQ(client->Initialize(c.mode, c.flags, c.buffer, c.period, &f.Format, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED)
        << c.what;
    REFERENCE_TIME def = 0, min = 0, latency = -1;
    EXPECT_EQ(client->GetDevicePeriod(&def, &min), S_OK);
    EXPECT_EQ(def, 10 * kMs);
    EXPECT_EQ(min, 3 * kMs);
    EXPECT_EQ(client->GetStreamLatency(&latency), S_OK);
    EXPECT_GE(latency, 0);
  }
  // The calls as the script saw them, refused or not.
  auto calls = fake.InitializeCalls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].endpoint, "mic");
  EXPECT_EQ(calls[0].format.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(calls[4].periodicity, 5 * kMs);  // each case above calls Initialize twice
}

// A started event-driven capture stream of the fake with a 10 ms period.
class FakeCaptureTest : public FakeAudioTest {
 protected:
  void Open(DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK, const std::string& name = "line",
            EDataFlow flow = eCapture) {
    endpoint = name;
    client = Client(flow, name, flags);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture)), S_OK);
    if (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) {
      ASSERT_EQ(client->SetEventHandle(event), S_OK);
    }
    ASSERT_EQ(client->Start(), S_OK);
  }
  ~FakeCaptureTest() override {
    capture.Release();
    client.Release();
    CloseHandle(event);
  }

  // Feeds frames whose left sample is their number from `first`.
  void Feed(UINT32 frames, float first) {
    std::vector<float> samples(frames * 2);
    for (UINT32 i = 0; i < frames; ++i) samples[2 * i] = samples[2 * i + 1] = first + static_cast<float>(i);
    fake.Feed(endpoint, samples.data(), frames);
  }

  struct Packet {
    HRESULT hr;
    std::vector<float> left;
    DWORD flags;
    UINT64 position;
    bool data;
  };
  Packet Take() {
    Packet p{};
    BYTE* data = nullptr;
    UINT32 n = 0;
    UINT64 qpc = 0;
    p.hr = capture->GetBuffer(&data, &n, &p.flags, &p.position, &qpc);
    p.data = data != nullptr;
    if (p.hr == S_OK) {
      auto* f = reinterpret_cast<float*>(data);
      for (UINT32 i = 0; i < n; ++i) p.left.push_back(f[2 * i]);
      EXPECT_EQ(capture->ReleaseBuffer(n), S_OK);
    }
    return p;
  }

  std::string endpoint;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CComPtr<IAudioClient> client;
  CComPtr<IAudioCaptureClient> capture;
};

TEST_F(FakeCaptureTest, PacketsEventsAndPositions) {
  Open();
  Packet empty = Take();
  EXPECT_EQ(empty.hr, AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_FALSE(empty.data);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  Feed(480, 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "an event per packet";
  Feed(480, 480);
  Feed(240, 960);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  UINT32 padding = 0, next = 0;
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 1200u);
  EXPECT_EQ(capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 480u);

  // A packet released with 0 frames stays the next one; other counts are refused.
  BYTE* data;
  UINT32 n;
  DWORD flags;
  UINT64 pos;
  ASSERT_EQ(capture->GetBuffer(&data, &n, &flags, &pos, nullptr), S_OK);
  EXPECT_EQ(capture->GetBuffer(&data, &n, &flags, &pos, nullptr), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(capture->ReleaseBuffer(n - 1), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(capture->ReleaseBuffer(0), S_OK);
  EXPECT_EQ(capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);

  float expected = 0;
  UINT64 position = 0;
  for (UINT32 size : {480u, 480u, 240u}) {
    Packet p = Take();
    ASSERT_EQ(p.hr, S_OK);
    ASSERT_EQ(p.left.size(), size);
    EXPECT_EQ(p.position, position);
    EXPECT_EQ(p.flags, 0u);
    for (float v : p.left) EXPECT_EQ(v, expected++);
    position += size;
    // The release tells a reader that takes one packet per wake-up that
    // more is waiting.
    EXPECT_EQ(WaitForSingleObject(event, 0), size == 240 ? static_cast<DWORD>(WAIT_TIMEOUT) : WAIT_OBJECT_0);
  }

  // Stopped: packets received stay readable, nothing new arrives; Reset
  // drops them and starts the positions again.
  Feed(480, 1200);
  EXPECT_EQ(client->Stop(), S_OK);
  EXPECT_EQ(client->Stop(), S_FALSE);
  Feed(480, 5000);
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 480u);
  EXPECT_EQ(client->Reset(), S_OK);
  EXPECT_EQ(Take().hr, AUDCLNT_S_BUFFER_EMPTY);
  ASSERT_EQ(client->Start(), S_OK);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
  Feed(480, 0);
  EXPECT_EQ(Take().position, 0u);
}

TEST_F(FakeCaptureTest, HolesAreSilentZerosInPiecesOfOnePeriod) {
  Open();
  Feed(100, 0);
  fake.Feed(endpoint, nullptr, 1000);
  Feed(100, 1100);
  struct Expect {
    size_t frames;
    DWORD flags;
    UINT64 position;
  } expect[] = {{100, 0, 0}, {480, AUDCLNT_BUFFERFLAGS_SILENT, 100}, {480, AUDCLNT_BUFFERFLAGS_SILENT, 580},
                {40, AUDCLNT_BUFFERFLAGS_SILENT, 1060}, {100, 0, 1100}};
  for (const auto& e : expect) {
    Packet p = Take();
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_TRUE(p.data) << "never a null pointer";
    EXPECT_EQ(p.left.size(), e.frames);
    EXPECT_EQ(p.flags, e.flags);
    EXPECT_EQ(p.position, e.position);
    if (e.flags & AUDCLNT_BUFFERFLAGS_SILENT)
      for (float v : p.left) EXPECT_EQ(v, 0.0f);
    else
      EXPECT_EQ(p.left.front(), static_cast<float>(e.position));
  }
}

TEST_F(FakeCaptureTest, LostFramesFlagTheNextPacketAndMoveThePosition) {
  Open();
  // Packets of 480 frames (10 ms); the buffer holds 40 ms.
  struct Step {
    REFERENCE_TIME gap;  // the clock moves on before the packet, without frames
    DWORD flags;         // flags the source gives the packet
    DWORD expectFlags;
  } steps[] = {
      {0, 0, 0},
      {0, 0, 0},
      {30 * kMs, 0, 0},  // late by less than the buffer: jitter, not a loss
      {0, 0, 0},
      {100 * kMs, 0, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY},
      {0, 0, 0},  // continuous again from the new anchor
      {0, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY},  // passed on
  };
  UINT64 position = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    fake.ClockAdvance(s.gap);
    std::vector<float> samples(960, 1.0f);
    fake.Feed(endpoint, samples.data(), 480, s.flags);
    Packet p = Take();
    ASSERT_EQ(p.hr, S_OK) << i;
    EXPECT_EQ(p.flags, s.expectFlags) << i;
    if (s.expectFlags && !s.flags) {
      // 130 ms of clock without frames (the 30 ms taken as lateness
      // included): at least the 100 ms, at most all 130 ms.
      EXPECT_GE(p.position, position + 4800) << i;
      EXPECT_LE(p.position, position + 6240) << i;
    } else {
      EXPECT_EQ(p.position, position) << i;
    }
    position = p.position + 480;
  }
}

TEST_F(FakeCaptureTest, PacketsBeyondTheBufferAreLost) {
  Open();
  for (int i = 0; i < 6; ++i) Feed(480, static_cast<float>(480 * i));  // buffer: 1920 frames
  UINT32 padding = 0;
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 1920u);
  // The clock ran on for all six: the two lost ones show at the next packet.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Take().position, 480u * i);
  Feed(480, 0);
  Packet p = Take();
  EXPECT_EQ(p.flags, 0u) << "two packets (20 ms) lost are less than the buffer: not seen";
  for (int i = 0; i < 8; ++i) Feed(480, 0);
  for (int i = 0; i < 4; ++i) Take();
  fake.ClockAdvance(50 * kMs);
  Feed(480, 0);
  p = Take();
  EXPECT_EQ(p.flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
}

TEST_F(FakeCaptureTest, FailedStreamsAreInvalidatedAndWakeTheReader) {
  Open();
  Feed(480, 0);
  ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  fake.EndpointRemove(endpoint);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "the watchdog sets the event of a failed stream";
  UINT32 n = 0;
  EXPECT_EQ(capture->GetNextPacketSize(&n), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(Take().hr, AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->GetCurrentPadding(&n), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  CComPtr<IAudioCaptureClient> again;
  EXPECT_EQ(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&again)),
            AUDCLNT_E_DEVICE_INVALIDATED);
}

TEST_F(FakeCaptureTest, TheWatchdogWakesASilentReaderAfterFourPeriods) {
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  Open();
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  QueryPerformanceCounter(&end);
  EXPECT_GE(end.QuadPart - start.QuadPart, 40 * kMs) << "not before four periods of silence";
  UINT32 n = 9;
  EXPECT_EQ(capture->GetNextPacketSize(&n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0) << "and again while it stays silent";
  // A stopped stream is not watched.
  ASSERT_EQ(client->Stop(), S_OK);
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 100), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(FakeCaptureTest, PolledLoopbackAndEventHandles) {
  Open(AUDCLNT_STREAMFLAGS_LOOPBACK, "spk", eRender);
  EXPECT_EQ(client->SetEventHandle(event), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
  EXPECT_EQ(fake.StreamCount("spk", true), 1);
  Feed(480, 7);
  UINT32 n = 0;
  EXPECT_EQ(capture->GetNextPacketSize(&n), S_OK);
  EXPECT_EQ(n, 480u);
  EXPECT_EQ(Take().left.front(), 7.0f);

  auto c = Client(eCapture, "mic", AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
  EXPECT_EQ(c->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  EXPECT_EQ(c->SetEventHandle(nullptr), E_INVALIDARG);
  EXPECT_EQ(c->SetEventHandle(event), S_OK);
  EXPECT_EQ(c->Start(), S_OK);
  EXPECT_EQ(fake.StreamCount("mic", true), 1);
}

// Objects made while the fake lives fail as removed devices once it is
// gone; new ones talk to the server again (here: none, so at once).
// A started event-driven render stream of the fake ("spk", float stereo,
// 10 ms period: 1920 frames of buffer).
class FakeRenderTest : public FakeAudioTest {
 protected:
  void Open() {
    client = Client(eRender, "spk", AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render)), S_OK);
    ASSERT_EQ(client->SetEventHandle(event), S_OK);
  }
  ~FakeRenderTest() override {
    render.Release();
    client.Release();
    CloseHandle(event);
  }
  // Writes frames whose samples are their number from `first`.
  HRESULT Write(UINT32 frames, float first, DWORD flags = 0) {
    BYTE* data = nullptr;
    HRESULT hr = render->GetBuffer(frames, &data);
    if (hr != S_OK) return hr;
    auto* f = reinterpret_cast<float*>(data);
    for (UINT32 i = 0; i < frames; ++i) f[2 * i] = f[2 * i + 1] = first + static_cast<float>(i);
    return render->ReleaseBuffer(frames, flags);
  }
  UINT32 Padding() {
    UINT32 n = 0;
    EXPECT_EQ(client->GetCurrentPadding(&n), S_OK);
    return n;
  }
  // The left samples the device played.
  std::vector<float> Played() {
    std::vector<BYTE> bytes = fake.Played("spk");
    std::vector<float> left;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) left.push_back(*reinterpret_cast<const float*>(&bytes[i]));
    return left;
  }

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CComPtr<IAudioClient> client;
  CComPtr<IAudioRenderClient> render;
};

TEST_F(FakeRenderTest, WrittenFramesArePlayedInOrderAndUnderrunsAreSilence) {
  Open();
  CComPtr<IAudioCaptureClient> capture;
  EXPECT_EQ(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture)),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  ASSERT_EQ(Write(960, 1), S_OK) << "filled before the start";
  EXPECT_EQ(Padding(), 960u);
  EXPECT_EQ(Write(961, 0), AUDCLNT_E_BUFFER_TOO_LARGE) << "960 frames of room are left";
  ASSERT_EQ(client->Start(), S_OK);
  fake.Play("spk", 480);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the device asks for more";
  EXPECT_EQ(Padding(), 480u);
  ASSERT_EQ(Write(480, 961), S_OK);
  fake.Play("spk", 1200);  // 960 frames there: 240 of silence
  EXPECT_EQ(Padding(), 0u);
  EXPECT_EQ(fake.PlayedSilentFrames("spk"), 240u);
  ASSERT_EQ(Write(100, 5000, AUDCLNT_BUFFERFLAGS_SILENT), S_OK) << "silence, whatever the room holds";
  ASSERT_EQ(Write(100, 1441), S_OK);
  fake.Play("spk", 200);
  std::vector<float> left = Played();
  ASSERT_EQ(left.size(), 1880u);
  for (int i = 0; i < 1440; ++i) ASSERT_EQ(left[i], static_cast<float>(1 + i)) << "frame " << i;
  for (int i = 1440; i < 1780; ++i) ASSERT_EQ(left[i], 0.0f) << "frame " << i;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(left[1780 + i], static_cast<float>(1441 + i)) << "nothing written is lost";
}

TEST_F(FakeRenderTest, BufferCallsInOrderResetAndFailures) {
  Open();
  BYTE* data = nullptr;
  EXPECT_EQ(render->ReleaseBuffer(10, 0), AUDCLNT_E_OUT_OF_ORDER);
  ASSERT_EQ(render->GetBuffer(100, &data), S_OK);
  EXPECT_EQ(render->GetBuffer(100, &data), AUDCLNT_E_OUT_OF_ORDER);
  EXPECT_EQ(client->Reset(), AUDCLNT_E_BUFFER_OPERATION_PENDING);
  EXPECT_EQ(render->ReleaseBuffer(101, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(render->ReleaseBuffer(50, 0x4), E_INVALIDARG);
  EXPECT_EQ(render->ReleaseBuffer(50, 0), S_OK) << "fewer frames than asked for";
  EXPECT_EQ(Padding(), 50u);
  EXPECT_EQ(render->GetBuffer(0, &data), S_OK);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(client->Reset(), S_OK);
  EXPECT_EQ(Padding(), 0u) << "what was not played is dropped";
  ASSERT_EQ(client->Start(), S_OK);
  EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
  fake.Refuse({FakeStep::GetBuffer, E_OUTOFMEMORY, 1, "", -1, -1});
  EXPECT_EQ(render->GetBuffer(10, &data), E_OUTOFMEMORY);
  fake.StreamsFail("spk");
  EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0) << "the watchdog wakes the writer";
  EXPECT_EQ(render->GetBuffer(10, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  UINT32 n = 0;
  EXPECT_EQ(client->GetCurrentPadding(&n), AUDCLNT_E_DEVICE_INVALIDATED);
}

TEST(FakeAudioLifetime, ObjectsOutliveTheScript) {
  ComScope com;
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  CComPtr<IAudioClient> client;
  CComPtr<IAudioCaptureClient> capture;
  {
    FakeAudio fake;
    fake.EndpointAdd(eCapture, "mic", u"Microphone");
    auto e = Enumerator();
    auto d = DeviceNamed(e, eCapture, "mic");
    d->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
    auto f = Wave(16, 48000, 2);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f.Format, nullptr), S_OK);
    ASSERT_EQ(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture)), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
  }
  UINT32 n;
  EXPECT_EQ(capture->GetNextPacketSize(&n), AUDCLNT_E_DEVICE_INVALIDATED);
  auto e = Enumerator();
  CComPtr<IMMDeviceCollection> c;
  EXPECT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), AUDCLNT_E_SERVICE_NOT_RUNNING);
}

}  // namespace
