; Our bootloader for the PIC18F4550: a 20 MHz crystal through the 96 MHz PLL,
; divided by two, 48 MHz. 32 KiB of program memory, erased in rows of 64
; bytes, the write latches 32 bytes.
        list    p=18f4550, r=dec
        errorlevel -302, -1301  ; SFRs and variables sit in the access bank
        include <p18f4550.inc>

        config  PLLDIV = 5, CPUDIV = OSC1_PLL2, USBDIV = 2, FOSC = HSPLL_HS, FCMEN = OFF, IESO = OFF
        config  PWRT = ON, BOR = OFF, VREGEN = OFF, WDT = OFF, MCLRE = ON, LPT1OSC = OFF, PBADEN = OFF
        config  CCP2MX = ON, STVREN = ON, LVP = OFF, ICPRT = OFF, XINST = OFF, DEBUG = OFF
        config  CP0 = OFF, CP1 = OFF, CP2 = OFF, CP3 = OFF, CPB = OFF, CPD = OFF
        config  WRT0 = OFF, WRT1 = OFF, WRT2 = OFF, WRT3 = OFF, WRTB = OFF, WRTC = OFF, WRTD = OFF

CLOCK_HZ        equ     .48000000
FLASH_END       equ     0x8000
; The part's holding registers take 32 bytes, but it writes 8 at a time as
; well: registers not loaded since the last write hold 0xFF, which leaves
; erased bytes as they are. gpsim 0.31 keeps only 8 of them for this part.
WRITE_BLOCK     equ     .8

        include "boot_core.inc"
        end
