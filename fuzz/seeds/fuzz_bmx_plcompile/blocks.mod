var i = 0
var t = 0
for i := 1 to 10
try
t := t + 10 div (i - 5)
except
t := -1
end
next
repeat
t := t - 1
until t < 0
?t < 0/exit
dim a: Integer[3, 4]
const c = 5;
def d = t + c
primtableis Orders
sub Orders.Qty > 1
t := t + Orders.Qty
endsub Orders.Qty
