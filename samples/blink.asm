; A small PIC18F452 program to try the flasher with: it blinks an LED on RB0
; and counts the blinks in EEPROM. Assembled with gpasm into blink.hex, which
; has what real firmware files have: a reset vector and interrupt vectors with
; gaps between them, a constant table further up, user ID words, configuration
; words and EEPROM data.
;   gpasm -p 18f452 -o blink.hex blink.asm

        list    p=18f452
        errorlevel -302, -1301  ; SFRs sit in the access bank: no bank bits to set
        include <p18f452.inc>

        config  OSC = HS, PWRT = ON, BOR = OFF, WDT = OFF, LVP = OFF

        __idlocs _IDLOC0, 1
        __idlocs _IDLOC1, 2

delay_outer     equ     0x00
delay_inner     equ     0x01
blinks          equ     0x02

        org     0x0000
reset_vector:
        goto    main

        org     0x0008
high_interrupt:
        retfie  FAST

        org     0x0018
low_interrupt:
        retfie

        org     0x0040
main:
        clrf    LATB
        bcf     TRISB, 0
        clrf    blinks
        movlw   upper(greeting)
        movwf   TBLPTRU
        movlw   high(greeting)
        movwf   TBLPTRH
        movlw   low(greeting)
        movwf   TBLPTRL
        tblrd*+
loop:
        btg     LATB, 0
        incf    blinks, F
        rcall   delay
        bra     loop

delay:
        setf    delay_outer
outer:
        setf    delay_inner
inner:
        decfsz  delay_inner, F
        bra     inner
        decfsz  delay_outer, F
        bra     outer
        return

        org     0x0200
greeting:
        db      "Tarnwick sample", 0

        org     0xF00000
        de      0x00, 0x00, "blinks"

        end
