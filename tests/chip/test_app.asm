; The application the chip tests flash: linked at 0x0800 behind our
; bootloader, it says APP_LINE on the USART once it starts and again for
; every byte it receives, so a test can ask whether the flashed program runs.
;   gpasm -p 18f452 -D CLOCK_HZ=40000000 -D BAUD=115200 test_app.asm
        list    r=dec
        errorlevel -302, -1301
#ifdef __18F452
        include <p18f452.inc>
#endif
#ifdef __18F4550
        include <p18f4550.inc>
#endif
#ifdef __18F4620
        include <p18f4620.inc>
#endif

BRG_VALUE       equ     ((CLOCK_HZ + (8 * BAUD)) / (16 * BAUD)) - 1

        org     0x0800
        goto    main
        org     0x0808
        retfie  FAST
        org     0x0818
        retfie

        org     0x0840
main:
        bsf     LATC, 6
        bsf     TRISC, 7
        movlw   BRG_VALUE
        movwf   SPBRG
        movlw   b'00100100'
        movwf   TXSTA
        movlw   b'10010000'
        movwf   RCSTA
        bcf     TRISC, 6
say:
        movlw   upper(line)
        movwf   TBLPTRU
        movlw   high(line)
        movwf   TBLPTRH
        movlw   low(line)
        movwf   TBLPTRL
next_char:
        clrwdt                  ; gpsim's part runs its watchdog whatever the configuration says
        tblrd*+
        movf    TABLAT, W
        bz      listen
wait_tx:
        clrwdt
        btfss   TXSTA, TRMT     ; as our bootloader does: gpsim loses a byte written as the shift register empties
        bra     wait_tx
        movwf   TXREG
        bra     next_char
listen:
        clrwdt
        btfsc   RCSTA, OERR
        bcf     RCSTA, CREN
        bsf     RCSTA, CREN
        btfss   PIR1, RCIF
        bra     listen
        movf    RCREG, W
        bra     say

line:
        data    "tarnwick test application running\r\n", 0
        end
