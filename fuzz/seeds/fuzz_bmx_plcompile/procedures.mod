var x = 1
procedure p(a: Integer; var b: Integer): Integer
b := a * 2
return a + 1
endproc
if x > 0
x := p(x, x)
elsif x = 0
x := 2
else
x := 3
end
