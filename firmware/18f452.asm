; Our bootloader for the PIC18F452: a 10 MHz crystal with the PLL, 40 MHz.
; 32 KiB of program memory, erased in rows of 64 bytes, written 8 at a time.
; The rate comes from the build: gpasm -D BAUD=115200 18f452.asm
        list    p=18f452, r=dec
        errorlevel -302, -1301  ; SFRs and variables sit in the access bank
        include <p18f452.inc>

        config  OSC = HSPLL, PWRT = ON, BOR = OFF, WDT = OFF, LVP = OFF, STVR = ON
        config  CP0 = OFF, CP1 = OFF, CP2 = OFF, CP3 = OFF, CPB = OFF, CPD = OFF
        config  WRT0 = OFF, WRT1 = OFF, WRT2 = OFF, WRT3 = OFF, WRTB = OFF, WRTC = OFF, WRTD = OFF

CLOCK_HZ        equ     .40000000
FLASH_END       equ     0x8000
WRITE_BLOCK     equ     .8

        include "boot_core.inc"
        end
