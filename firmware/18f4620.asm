; Our bootloader for the PIC18F4620: a 10 MHz crystal with the PLL, 40 MHz.
; 64 KiB of program memory, erased in rows of 64 bytes; the write latches 64.
        list    p=18f4620, r=dec
        errorlevel -302, -1301  ; SFRs and variables sit in the access bank
        include <p18f4620.inc>

        config  OSC = HSPLL, FCMEN = OFF, IESO = OFF, PWRT = ON, BOREN = OFF, WDT = OFF
        config  MCLRE = ON, LPT1OSC = OFF, PBADEN = OFF, CCP2MX = PORTC
        config  STVREN = ON, LVP = OFF, XINST = OFF, DEBUG = OFF
        config  CP0 = OFF, CP1 = OFF, CP2 = OFF, CP3 = OFF, CPB = OFF, CPD = OFF
        config  WRT0 = OFF, WRT1 = OFF, WRT2 = OFF, WRT3 = OFF, WRTB = OFF, WRTC = OFF, WRTD = OFF

CLOCK_HZ        equ     .40000000
FLASH_END       equ     0x10000
; The part's holding registers take 64 bytes, but it writes 8 at a time as
; well: registers not loaded since the last write hold 0xFF, which leaves
; erased bytes as they are. gpsim 0.31 keeps only 8 of them for this part.
WRITE_BLOCK     equ     .8

        include "boot_core.inc"
        end
