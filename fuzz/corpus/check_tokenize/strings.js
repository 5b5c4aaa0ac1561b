'a\
b' "c\td" 'unterminated
