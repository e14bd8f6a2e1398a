// Ports that do not number from 0: refused (the circuit's values do).
module offset (input [8:1] a, input [0:3] b, output [3:0] y);
  assign y = a[4:1] ^ b;
endmodule
