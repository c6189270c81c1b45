// The character generator's own interfaces. They are not part of the shared
// type library: callers bind them by slot, so every slot is declared in its
// place. Slots that no caller of this system uses are declared as reserved
// methods without arguments; an implementation answers them with E_NOTIMPL.
// The comment behind each used method is its slot, counting QueryInterface as
// slot 0.
#pragma once

#include <cstddef>

#include <oaidl.h>

// A text item (56 bytes).
struct CG_TEXT_PROPS {
  BSTR bsTextString;
  BSTR bsFontFace;
  LONG eTextType;  // the character generator's text kinds
  LONG nFontHeight;
  LONG nTextColor;
  LONG nOutlineColor;
  LONG nDTFlags;
  LONG nReserved36;
  DOUBLE dblOutlineWidth;
  LONG nTimeOffset;
  LONG nReserved52;
};
static_assert(sizeof(CG_TEXT_PROPS) == 56, "CG_TEXT_PROPS is 56 bytes");
static_assert(offsetof(CG_TEXT_PROPS, eTextType) == 16 && offsetof(CG_TEXT_PROPS, nDTFlags) == 32 &&
              offsetof(CG_TEXT_PROPS, dblOutlineWidth) == 40 && offsetof(CG_TEXT_PROPS, nTimeOffset) == 48);

// An item's description. Callers read and write the named fields and pass
// every other byte back unchanged.
struct CG_ITEM_INFO {
  LONG nReserved0[2];
  LONG nWidth;
  LONG nHeight;
  LONG nReserved16[10];
  LONG bShown;  // 1 when the item is shown
  LONG nReserved60[3];
  LONG bSizeChanged;  // set to 1 to apply a new size when the record is written back
};
static_assert(sizeof(CG_ITEM_INFO) == 76, "CG_ITEM_INFO is 76 bytes");
static_assert(offsetof(CG_ITEM_INFO, nWidth) == 8 && offsetof(CG_ITEM_INFO, nHeight) == 12 &&
              offsetof(CG_ITEM_INFO, bShown) == 56 && offsetof(CG_ITEM_INFO, bSizeChanged) == 72);

// Speeds of an item's movement.
struct CG_MOVEMENT {
  DOUBLE dblSpeedX;
  DOUBLE dblSpeedY;
};
static_assert(sizeof(CG_MOVEMENT) == 16, "CG_MOVEMENT is 16 bytes");

// Times of a scheduled show or hide, in seconds.
struct CG_SCHEDULE_TIMES {
  DOUBLE dblScheduledTime;  // time in
  DOUBLE dblIntroTime;      // ramp in
  DOUBLE dblShowTime;
  DOUBLE dblExitTime;  // ramp out
  LONG nShowHide;      // 1 show, -1 hide, 0 not given
};
static_assert(sizeof(CG_SCHEDULE_TIMES) == 40 && offsetof(CG_SCHEDULE_TIMES, nShowHide) == 32,
              "CG_SCHEDULE_TIMES: four doubles and the show flag at byte 32");

// Items of the character generator (85 slots).
struct IKVCharGen : public IUnknown {
  STDMETHOD(CGReserved03)() = 0;
  STDMETHOD(CGReserved04)() = 0;
  STDMETHOD(CGReserved05)() = 0;
  STDMETHOD(CGReserved06)() = 0;
  STDMETHOD(CGReserved07)() = 0;
  STDMETHOD(CGReserved08)() = 0;
  STDMETHOD(CGItemAdd)(BSTR _bsItem, DOUBLE _dblX, DOUBLE _dblY, LONG _lParam1, LONG _lParam2,
                       BSTR* _pbsItemID) = 0;  // 9
  STDMETHOD(CGTextItemAdd)(const CG_TEXT_PROPS* _pTextProps, DOUBLE _dblX, DOUBLE _dblY, LONG _lParam1,
                           LONG _lParam2, BSTR* _pbsItemID) = 0;  // 10
  STDMETHOD(CGReserved11)() = 0;
  STDMETHOD(CGItemDelete)(BSTR _bsItemID, LONG _lParam) = 0;  // 12
  STDMETHOD(CGReserved13)() = 0;
  STDMETHOD(CGReserved14)() = 0;
  STDMETHOD(CGReserved15)() = 0;
  STDMETHOD(CGItemsCountGet)(LONG* _plCount) = 0;  // 16
  STDMETHOD(CGItemIdentGet)(LONG _lIndex, BSTR* _pbsItemID) = 0;  // 17
  STDMETHOD(CGItemInfoGet)(BSTR _bsItemID, BSTR* _pbsText, CG_ITEM_INFO* _pInfo) = 0;  // 18
  STDMETHOD(CGItemPropGet)(BSTR _bsItemID, BSTR _bsPropName, BSTR* _pbsValue) = 0;  // 19
  STDMETHOD(CGReserved20)() = 0;
  STDMETHOD(CGItemZOrderSet)(BSTR _bsItemID, LONG _lZOrder) = 0;  // 21
  STDMETHOD(CGItemInfoSet)(BSTR _bsItemID, const CG_ITEM_INFO* _pInfo, LONGLONG _llParam) = 0;  // 22
  STDMETHOD(CGItemPropSet)(BSTR _bsItemID, BSTR _bsPropName, BSTR _bsValue, LONGLONG _llParam,
                           LONG _lRampMsec) = 0;  // 23
  STDMETHOD(CGItemShow)(BSTR _bsItemID, LONG _bShow, LONG _lFade) = 0;  // 24
  STDMETHOD(CGReserved25)() = 0;
  STDMETHOD(CGItemPositionSet)(BSTR _bsItemID, DOUBLE _dblX, DOUBLE _dblY, LONG _lParam1, LONG _lParam2) = 0;  // 26
  STDMETHOD(CGItemAlphaSet)(BSTR _bsItemID, LONG _lAlpha, LONG _lParam) = 0;  // 27
  STDMETHOD(CGItemSizeSet)(BSTR _bsItemID, DOUBLE _dblWidth, DOUBLE _dblHeight, LONG _lParam1,
                           LONG _lParam2) = 0;  // 28
  STDMETHOD(CGItemBackgroundSet)(BSTR _bsItemID, LONG _lBackground, LONG _lParam) = 0;  // 29
  STDMETHOD(CGItemAnchorSet)(BSTR _bsItemID, LONG _lItemAnchor, LONG _lScreenAnchor) = 0;  // 30
  STDMETHOD(CGItemAnchorGet)(BSTR _bsItemID, LONG* _plItemAnchor, LONG* _plScreenAnchor) = 0;  // 31
  STDMETHOD(CGReserved32)() = 0;
  STDMETHOD(CGReserved33)() = 0;
  STDMETHOD(CGReserved34)() = 0;
  STDMETHOD(CGReserved35)() = 0;
  STDMETHOD(CGReserved36)() = 0;
  STDMETHOD(CGReserved37)() = 0;
  STDMETHOD(CGReserved38)() = 0;
  STDMETHOD(CGReserved39)() = 0;
  STDMETHOD(CGReserved40)() = 0;
  STDMETHOD(CGReserved41)() = 0;
  STDMETHOD(CGReserved42)() = 0;
  STDMETHOD(CGReserved43)() = 0;
  STDMETHOD(CGReserved44)() = 0;
  STDMETHOD(CGReserved45)() = 0;
  STDMETHOD(CGReserved46)() = 0;
  STDMETHOD(CGItemFlashCall)(BSTR _bsItemID, BSTR _bsCall, BSTR* _pbsResult) = 0;  // 47
  STDMETHOD(CGReserved48)() = 0;
  STDMETHOD(CGReserved49)() = 0;
  STDMETHOD(CGTextPropsSet)(BSTR _bsItemID, const CG_TEXT_PROPS* _pTextProps, LONGLONG _llParam,
                            LONG _lParam) = 0;  // 50
  STDMETHOD(CGTextPropsGet)(BSTR _bsItemID, CG_TEXT_PROPS* _pTextProps) = 0;  // 51
  STDMETHOD(CGReserved52)() = 0;
  STDMETHOD(CGReserved53)() = 0;
  STDMETHOD(CGItemMovementSet)(BSTR _bsItemID, const CG_MOVEMENT* _pMovement) = 0;  // 54
  STDMETHOD(CGReserved55)() = 0;
  STDMETHOD(CGItemRateSet)(BSTR _bsItemID, LONG _bUseOriginal, DOUBLE _dblRate) = 0;  // 56
  STDMETHOD(CGReserved57)() = 0;
  STDMETHOD(CGReserved58)() = 0;
  STDMETHOD(CGReserved59)() = 0;
  STDMETHOD(CGReserved60)() = 0;
  STDMETHOD(CGTickerAdd)(BSTR _bsDescription, DOUBLE _dblX, DOUBLE _dblY, DOUBLE _dblWidth, DOUBLE _dblHeight,
                         LONG _lParam1, LONG _lParam2, BSTR* _pbsItemID) = 0;  // 61
  STDMETHOD(CGTickerContentAdd)(BSTR _bsItemID, BSTR _bsContent, BSTR _bsMode) = 0;  // 62
  STDMETHOD(CGReserved63)() = 0;
  STDMETHOD(CGReserved64)() = 0;
  STDMETHOD(CGReserved65)() = 0;
  STDMETHOD(CGReserved66)() = 0;
  STDMETHOD(CGReserved67)() = 0;
  STDMETHOD(CGReserved68)() = 0;
  STDMETHOD(CGReserved69)() = 0;
  STDMETHOD(CGItemDisplay)(BSTR _bsItemID, BSTR _bsParam, DOUBLE _dblRamp, DOUBLE _dblShowTime,
                           DOUBLE _dblRampOut) = 0;  // 70
  STDMETHOD(CGReserved71)() = 0;
  STDMETHOD(CGReserved72)() = 0;
  STDMETHOD(CGItemFind)(BSTR _bsItemID, LONG* _plIndex) = 0;  // 73
  STDMETHOD(CGReserved74)() = 0;
  STDMETHOD(CGReserved75)() = 0;
  STDMETHOD(CGReserved76)() = 0;
  STDMETHOD(CGReserved77)() = 0;
  STDMETHOD(CGReserved78)() = 0;
  STDMETHOD(CGReserved79)() = 0;
  STDMETHOD(CGLoad)(BSTR _bsPath, LONG _bClear, BSTR _bsParam) = 0;  // 80
  STDMETHOD(CGReserved81)() = 0;
  STDMETHOD(CGReserved82)() = 0;
  STDMETHOD(CGReserved83)() = 0;
  STDMETHOD(CGReserved84)() = 0;

 protected:
  ~IKVCharGen() = default;
};
CALDRE_DEFINE_UUID(IKVCharGen, 0x2DE6BBA1, 0x8774, 0x480A, 0x8B, 0x2D, 0xD7, 0xBB, 0xF8, 0xF3, 0x36, 0x4A);

// Timelines of the character generator (19 slots).
struct IKVCharGenSchedule : public IUnknown {
  STDMETHOD(ScheduleCountGet)(BSTR _bsTimelineID, LONG* _plCount) = 0;  // 3
  STDMETHOD(ScheduleReserved04)() = 0;
  STDMETHOD(ScheduleItemAdd)(BSTR _bsTimelineID, BSTR _bsItemID, BSTR _bsParam,
                             const CG_SCHEDULE_TIMES* _pTimes) = 0;  // 5
  STDMETHOD(ScheduleItemRemove)(BSTR _bsTimelineID, LONG _lIndex) = 0;  // 6
  STDMETHOD(ScheduleStart)(BSTR _bsTimelineID, DOUBLE _dblStart, DOUBLE _dblCycle, LONG _bStopOthers) = 0;  // 7
  STDMETHOD(ScheduleReserved08)() = 0;
  STDMETHOD(ScheduleReserved09)() = 0;
  STDMETHOD(ScheduleReserved10)() = 0;
  STDMETHOD(ScheduleReserved11)() = 0;
  STDMETHOD(ScheduleReserved12)() = 0;
  STDMETHOD(ScheduleReserved13)() = 0;
  STDMETHOD(ScheduleReserved14)() = 0;
  STDMETHOD(ScheduleReserved15)() = 0;
  STDMETHOD(ScheduleReserved16)() = 0;
  STDMETHOD(ScheduleItemDisplay)(BSTR _bsItemID, LONG _bNotFound, BSTR _bsParam,
                                 const CG_SCHEDULE_TIMES* _pTimes) = 0;  // 17
  STDMETHOD(ScheduleReserved18)() = 0;

 protected:
  ~IKVCharGenSchedule() = default;
};
CALDRE_DEFINE_UUID(IKVCharGenSchedule, 0xE67A4E2A, 0x2E73, 0x4108, 0x92, 0x91, 0xCF, 0xBC, 0x70, 0xDD, 0x29, 0x6B);

// Properties of a plug-in by name (5 slots). Plug-in chains read
// "process-id" through it to tell plug-ins of other processes.
struct IKVProperties : public IUnknown {
  STDMETHOD(PropertySet)(BSTR _bsName, BSTR _bsValue) = 0;   // 3
  STDMETHOD(PropertyGet)(BSTR _bsName, BSTR* _pbsValue) = 0;  // 4

 protected:
  ~IKVProperties() = default;
};
CALDRE_DEFINE_UUID(IKVProperties, 0xCFB967DA, 0x4145, 0x4856, 0x8C, 0x26, 0x8D, 0xB7, 0xD5, 0x06, 0x19, 0x42);
