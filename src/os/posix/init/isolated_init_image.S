/* The built isolated init (isolated_init.c), as bytes of this library. */
    .section .rodata
    .balign 16
    .globl vesko_isolated_init_image
vesko_isolated_init_image:
    .incbin VESKO_ISOLATED_INIT_PATH
    .globl vesko_isolated_init_image_end
vesko_isolated_init_image_end:
    .section .note.GNU-stack,"",%progbits
