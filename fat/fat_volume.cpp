// Volume mount and layout.
